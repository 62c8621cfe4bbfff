/*
 * Finds the libavcodec encoders that can write a source's video fourcc or audio format tag, and
 * works out the formats around them. ListCompressors names each candidate FFMPEG:NAME\CODE, and
 * FindEncoderByFourcc matches on the part from the last backslash, so the two must keep that
 * layout in step. Audio can also go straight from tag to codec id. AudioEncoderCaps then lists
 * what the encoder takes, and SelectAudioCodecRecompressionParams returns an index into that same
 * list. The two MakeUncompressed functions describe plain RGB and PCM with the source's size or
 * rate.
 */
#include "media/codec_lookup.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "job/job_record.h"
#include "job/log.h"
#include "job/options.h"
#include "platform/settings_store.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace tess {
namespace {

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 0x7F may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Printable(uint32_t tag) {
  for (int i = 0; i < 4; ++i) {
    unsigned char c = (tag >> (8 * i)) & 0xff;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string TagCode(CompressorCategory category, uint32_t tag) {
  if (category == CompressorCategory::Audio) return std::to_string(tag);
  std::string s;
  // The lowest byte is the first character, the order MKTAG uses in CodeTag. An audio tag is
  // written in decimal instead, so 0x55 becomes "85".
  for (int i = 0; i < 4; ++i) s += static_cast<char>((tag >> (8 * i)) & 0xff);
  return Upper(s);
}

const AVCodecTag* const* Tables(CompressorCategory category) {
  // FFmpeg's tag lookups take a list of tables ended by a null pointer.
  static const AVCodecTag* const video[] = {avformat_get_riff_video_tags(), nullptr};
  static const AVCodecTag* const audio[] = {avformat_get_riff_audio_tags(), nullptr};
  return category == CompressorCategory::Video ? video : audio;
}

// The tag a code names: four characters of video, a decimal audio tag.
bool CodeTag(CompressorCategory category, const std::string& code, uint32_t& tag) {
  if (category == CompressorCategory::Video) {
    if (code.size() != 4) return false;
    tag = MKTAG(code[0], code[1], code[2], code[3]);
    return true;
  }
  // Nine digits at most, so the number always fits in 32 bits.
  if (code.empty() || code.size() > 9) return false;
  for (char c : code)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  tag = uint32_t(std::strtoul(code.c_str(), nullptr, 10));
  return true;
}

}  // namespace

std::vector<Compressor> ListCompressors(CompressorCategory category, const std::string& code) {
  const AVMediaType kind = category == CompressorCategory::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  uint32_t codeTag = 0;
  // With an empty or malformed code the id is none, and encoders are listed under their default
  // tags alone.
  const AVCodecID codeId =
      CodeTag(category, code, codeTag) ? av_codec_get_id(Tables(category), codeTag) : AV_CODEC_ID_NONE;
  std::vector<Compressor> out;
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) {
    if (!av_codec_is_encoder(c) || c->type != kind) continue;
    // Hardware and experimental encoders are not the ones a cut should use.
    if (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_EXPERIMENTAL)) continue;
    std::vector<std::string> codes;
    unsigned int tag = 0;
    if (av_codec_get_tag2(Tables(category), c->id, &tag) && (category == CompressorCategory::Audio || Printable(tag)))
      codes.push_back(TagCode(category, tag));
    // Several fourccs can name one codec, while the table yields a single default tag. An encoder
    // listed as FMP4 therefore gets a second entry ending in \XVID when XVID is asked for and maps
    // to the same codec; without it the search by name would miss that encoder.
    if (codeId != AV_CODEC_ID_NONE && c->id == codeId && (codes.empty() || codes[0] != Upper(code)))
      codes.push_back(Upper(code));
    for (const std::string& k : codes) {
      Compressor entry;
      entry.codec = c;
      entry.displayName = Upper(std::string("FFMPEG:") + c->name + "\\" + k);
      entry.friendlyName = c->long_name && *c->long_name ? c->long_name : c->name;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

bool FindEncoderByFourcc(CompressorCategory category, const std::string& code, Compressor& out, bool logNames) {
  // Display names are upper case and the comparison is exact, so code must be given in upper case.
  const std::string want = "\\" + code;
  for (Compressor& k : ListCompressors(category, code)) {
    if (logNames) WriteLog("Get_Filter:  " + k.displayName);
    const size_t i = k.displayName.rfind('\\');
    if (i == std::string::npos || i == 0) continue;
    if (k.displayName.compare(i, want.size(), want) == 0) {
      // The list is a temporary, so the entry is moved out before it goes away. The first match in
      // libavcodec's own order wins.
      out = std::move(k);
      return true;
    }
  }
  return false;
}

bool FindVideoEncoderForCode(const std::string& code, const std::string& alias, Compressor& out) {
  // The alias takes precedence; the source's own code is tried only when it differs, which spares
  // a second identical search.
  if (FindEncoderByFourcc(CompressorCategory::Video, alias, out)) return true;
  return alias != code && FindEncoderByFourcc(CompressorCategory::Video, code, out);
}

bool FindAudioEncoderForSource(const JobRecord& job, const MediaType& audio, Compressor& out) {
  // Going through the codec id needs no text match, and an unknown tag ends the search before any
  // encoder is looked at.
  const AVCodecID id = av_codec_get_id(Tables(CompressorCategory::Audio), audio.subtype);
  if (id == AV_CODEC_ID_NONE) return false;
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) {
    if (!av_codec_is_encoder(c) || c->id != id) continue;
    if (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_EXPERIMENTAL)) continue;
    out.codec = c;
    out.displayName = Upper(std::string("FFMPEG:") + c->name + "\\" + std::to_string(audio.subtype));
    if (job.logEnabled) WriteLog("Get_Filter_IFilterMapper2:  " + out.displayName);
    out.friendlyName = c->long_name && *c->long_name ? c->long_name : "Audio Compressor";
    return true;
  }
  return false;
}

void EnumerateCompressors(CompressorCategory category) {
  for (const Compressor& k : ListCompressors(category)) WriteLog("Enum_Filter:  " + k.displayName);
}

std::string ApplyFourccAlias(const std::string& code) {
  std::string alias;
  // One lookup only: an alias that has an alias of its own is not followed further.
  if (ReadRegistryString(kAliasKey, code, alias)) return alias;
  return code;
}

NearestResult NearestAllowedValue(int32_t c, int32_t t, int32_t minimum, int32_t maximum, int32_t granularity) {
  NearestResult r;
  // Costs are shares of the target t, so that channels, rates and bit depths can be added up. A
  // target of 0 can't be divided by, so the plain distance is used.
  auto relative = [t](double diff, double whenZero) { return float(t == 0 ? whenZero : diff / t); };
  if (granularity == 0) {
    // A granularity of 0 means the value can't be adjusted: c stays and only its distance is
    // charged.
    r.value = c;
    r.cost = relative(std::fabs(double(t) - c), c);
  } else if (t < minimum) {
    r.value = minimum;
    // With a target of 44100 and a minimum of 48000, the cost is 3900 / 44100, about 0.088.
    r.cost = relative(double(minimum) - t, minimum);
  } else if (t > maximum) {
    r.value = maximum;
    // A target of 0 gets here only when maximum is negative, so negating it gives a positive
    // distance.
    r.cost = relative(double(t) - maximum, -double(maximum));
  } else {
    // Rounds to the nearest step from minimum: for a target of 30000, a minimum of 8000 and steps
    // of 16000, k is 1 and the value 24000, at a cost of 0.2.
    const int64_t k = std::llround((double(t) - minimum) / granularity);
    r.value = int32_t(minimum + k * granularity);
    r.cost = relative(std::fabs(double(t) - r.value), r.value);
  }
  return r;
}

std::vector<AudioStreamCaps> AudioEncoderCaps(const AVCodec* codec) {
  std::vector<AudioStreamCaps> out;
  if (!codec) return out;
  std::vector<int> rates;
  // A null list means the encoder states no limits, so common rates stand in; the same goes for
  // channels and sample formats below.
  if (codec->supported_samplerates)
    for (const int* r = codec->supported_samplerates; *r; ++r) rates.push_back(*r);
  else
    rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  std::vector<int> channels;
  if (codec->ch_layouts) {
    for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l) {
      bool dup = false;
      // Different layouts can have the same number of channels, and only the number matters here.
      for (int c : channels) dup = dup || c == l->nb_channels;
      if (!dup) channels.push_back(l->nb_channels);
    }
  } else {
    channels = {1, 2};
  }
  std::vector<int> bits;
  if (codec->sample_fmts) {
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
      int b = av_get_bytes_per_sample(*f) * 8;
      // Packed and planar variants of a sample format have the same width, which should be listed
      // once.
      bool dup = false;
      for (int x : bits) dup = dup || x == b;
      if (!dup) bits.push_back(b);
    }
  } else {
    bits = {16};
  }
  // An encoder's bit rate is its own choice: a compressed format reports
  // 128 kbit/s, the common default.
  const bool pcm = codec->id >= AV_CODEC_ID_PCM_S16LE && codec->id < AV_CODEC_ID_ADPCM_IMA_QT;
  // Each combination gets its own entry: the fallback lists alone make 1 x 2 x 7 = 14. Compressed
  // formats report 0 bits, so several widths produce equal entries.
  for (int b : bits)
    for (int ch : channels)
      for (int rate : rates) {
        AudioStreamCaps c;
        c.format.nChannels = uint16_t(ch);
        c.format.nSamplesPerSec = uint32_t(rate);
        c.format.wBitsPerSample = uint16_t(pcm ? b : 0);
        // For 16-bit stereo PCM at 44100 Hz this is 4 bytes a frame and 176400 bytes a second.
        c.format.nBlockAlign = uint16_t(pcm ? ch * b / 8 : 1);
        c.format.nAvgBytesPerSec = pcm ? uint32_t(rate * ch * b / 8) : 16000;
        // Minimum and maximum are equal, so NearestAllowedValue can only answer with the entry's
        // own value and a cost.
        c.minChannels = c.maxChannels = ch;
        c.channelGranularity = 1;
        c.minSampleRate = c.maxSampleRate = rate;
        c.sampleRateGranularity = 1;
        c.minBits = c.maxBits = c.format.wBitsPerSample;
        c.bitsGranularity = 1;
        out.push_back(c);
      }
  return out;
}

void SelectAudioCodecRecompressionParams(const MediaType& audio, const std::vector<AudioStreamCaps>& caps,
                                         AudioRecompression& choice) {
  // Resetting first means that an empty caps list leaves the defaults in choice.
  choice = AudioRecompression{};
  const WaveFormatEx& src = audio.wfx;
  float best = 1000000.0f;
  for (size_t i = 0; i < caps.size(); ++i) {
    const AudioStreamCaps& c = caps[i];
    const WaveFormatEx& f = c.format;
    // Each result starts as the entry's own value at no cost, so a property equal to the source's
    // adds nothing to the total.
    NearestResult ch{f.nChannels, 0}, rate{int32_t(f.nSamplesPerSec), 0}, bits{f.wBitsPerSample, 0},
        avg{int32_t(f.nAvgBytesPerSec), 0};
    if (f.nChannels != src.nChannels)
      ch = NearestAllowedValue(f.nChannels, src.nChannels, c.minChannels, c.maxChannels, c.channelGranularity);
    if (f.nSamplesPerSec != src.nSamplesPerSec)
      rate = NearestAllowedValue(int32_t(f.nSamplesPerSec), int32_t(src.nSamplesPerSec), c.minSampleRate,
                                 c.maxSampleRate, c.sampleRateGranularity);
    if (f.wBitsPerSample != src.wBitsPerSample)
      bits = NearestAllowedValue(f.wBitsPerSample, src.wBitsPerSample, c.minBits, c.maxBits, c.bitsGranularity);
    if (f.nAvgBytesPerSec != src.nAvgBytesPerSec)
      avg = NearestAllowedValue(int32_t(f.nAvgBytesPerSec), int32_t(src.nAvgBytesPerSec), 0, 0, 0);
    const float total = ch.cost + rate.cost + bits.cost + avg.cost;
    // The strict comparison keeps the earliest of equal entries, so the order of caps decides
    // ties.
    if (total < best) {
      best = total;
      choice.capsIndex = int(i);
      choice.adjustedChannels = uint16_t(ch.value);
      choice.adjustedSampleRate = uint32_t(rate.value);
      choice.adjustedBitsPerSample = uint16_t(bits.value);
    }
  }
}

bool MakeUncompressedVideoType(const MediaType& source, MediaType& dest) {
  // 88 bytes is the full VIDEOINFOHEADER; a shorter block can't hold the fields copied below. On
  // refusal dest is left as it was.
  if (source.formattype != FormatType::VideoInfo || source.cbFormat < 88) return false;
  // This wipes dest before source is read, so the two must be different objects.
  dest = MediaType{};
  VideoInfoHeader& v = dest.vih;
  const VideoInfoHeader& s = source.vih;
  v = VideoInfoHeader{};
  v.biSize = 40;
  v.biWidth = s.biWidth;
  v.biHeight = s.biHeight;
  v.biPlanes = s.biPlanes;
  v.biCompression = 0;
  v.AvgTimePerFrame = s.AvgTimePerFrame;
  // 12-bit sources, the usual depth of planar YUV 4:2:0, are given 24-bit RGB as well; other
  // depths fall to 16 bits.
  const bool rgb24 = s.biBitCount == 12 || s.biBitCount == 24 || s.biBitCount == 32;
  v.biBitCount = rgb24 ? 24 : 16;
  dest.subtype = rgb24 ? kSubtypeRGB24 : kSubtypeRGB555;
  // Rows are padded to a multiple of 4 bytes: 10 pixels of 24 bits take 30 bytes and give 271 / 8
  // = 33, masked to 32.
  const int64_t row = ((int64_t(v.biBitCount) * v.biWidth + 31) / 8) & ~int64_t(3);
  // A negative height marks a top-down picture, so the size is taken from its absolute value.
  v.biSizeImage = uint32_t(row * std::llabs(int64_t(v.biHeight)));
  dest.lSampleSize = v.biSizeImage;
  dest.majortype = MajorType::Video;
  dest.bFixedSizeSamples = true;
  dest.bTemporalCompression = false;
  dest.formattype = FormatType::VideoInfo;
  dest.cbFormat = 88;
  dest.streamIndex = source.streamIndex;
  return true;
}

bool MakeUncompressedAudioType(const MediaType& source, MediaType& dest) {
  // 18 bytes is the size of WAVEFORMATEX. As with video, a refusal leaves dest untouched, and dest
  // must not be the source itself.
  if (source.formattype != FormatType::WaveFormatEx || source.cbFormat < 18) return false;
  dest = MediaType{};
  WaveFormatEx& w = dest.wfx;
  w.wFormatTag = uint16_t(kWaveFormatPcm);
  // More than two channels become stereo, while the sample rate is kept.
  w.nChannels = source.wfx.nChannels > 2 ? 2 : source.wfx.nChannels;
  w.nSamplesPerSec = source.wfx.nSamplesPerSec;
  w.wBitsPerSample = 16;
  w.nBlockAlign = uint16_t(w.nChannels * 2);
  // This builds on the block size set just above: stereo at 48000 Hz gives 4 x 48000 = 192000
  // bytes a second.
  w.nAvgBytesPerSec = w.nBlockAlign * w.nSamplesPerSec;
  w.cbSize = 0;
  dest.majortype = MajorType::Audio;
  dest.subtype = kWaveFormatPcm;
  dest.bFixedSizeSamples = true;
  dest.bTemporalCompression = false;
  dest.lSampleSize = 0;
  dest.formattype = FormatType::WaveFormatEx;
  dest.cbFormat = 18;
  dest.streamIndex = source.streamIndex;
  return true;
}

}  // namespace tess
