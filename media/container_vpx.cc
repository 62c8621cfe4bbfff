#include "media/container_vpx.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "job/job_record.h"
#include "media/bitstream.h"
#include "media/container_cut.h"
#include "media/container_encoder.h"
#include "media/smart_encoder.h"

namespace tess {
namespace {

// Bit k of a buffer counted from its first byte's top bit; 0 past its end.
unsigned BitAt(const uint8_t* d, size_t n, size_t k) { return k / 8 < n ? (d[k / 8] >> (7 - k % 8)) & 1u : 0; }

struct Span {
  const uint8_t* data;
  size_t size;
};

// The frames of a VP9 packet: a superframe lists them in an index at its
// end; any other packet is one frame.
std::vector<Span> Vp9Frames(const uint8_t* d, size_t n) {
  if (n == 0) return {};
  const uint8_t marker = d[n - 1];
  if ((marker & 0xE0) == 0xC0) {
    const size_t bytes = ((marker >> 3) & 3) + 1, frames = (marker & 7) + 1;
    const size_t index = 2 + bytes * frames;
    if (n >= index && d[n - index] == marker) {
      std::vector<Span> out;
      size_t pos = 0;
      for (size_t f = 0; f < frames; ++f) {
        size_t size = 0;
        for (size_t b = 0; b < bytes; ++b) size |= size_t(d[n - index + 1 + f * bytes + b]) << (8 * b);
        if (size > n - index - pos) return {{d, n}};  // a damaged index: one frame
        out.push_back({d + pos, size});
        pos += size;
      }
      return out;
    }
  }
  return {{d, n}};
}

// The uncompressed header's first bits: frame_marker, profile (a reserved
// bit after profile 3), show_existing_frame, frame_type, show_frame; all in
// the first byte.
void ReadVp9(const uint8_t* d, size_t n, FramePacketInfo& info) {
  bool first = true;
  for (const Span& f : Vp9Frames(d, n)) {
    if (f.size == 0 || (f.data[0] >> 6) != 2) continue;
    const unsigned profile = BitAt(f.data, f.size, 3) << 1 | BitAt(f.data, f.size, 2);
    const size_t at = profile == 3 ? 5 : 4;
    ++info.pictures;
    if (BitAt(f.data, f.size, at)) {  // show_existing_frame
      info.shown = true;
    } else {
      if (BitAt(f.data, f.size, at + 2)) info.shown = true;
      if (first && BitAt(f.data, f.size, at + 1) == 0) info.reset = info.headers = true;
    }
    first = false;
  }
}

// An AV1 leb128 number at d[*pos]; false when it runs past end.
bool Leb128(const uint8_t* d, size_t end, size_t* pos, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (*pos >= end) return false;
    const uint8_t b = d[(*pos)++];
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;
}

constexpr int kObuSequenceHeader = 1, kObuTemporalDelimiter = 2, kObuFrameHeader = 3, kObuFrame = 6;

struct Obu {
  int type;
  size_t start, payload, end;  // the OBU's first byte, its payload's, one past its last
};

// The OBUs of a temporal unit in its low-overhead form; stops at damage.
std::vector<Obu> Obus(const uint8_t* d, size_t n) {
  std::vector<Obu> out;
  size_t pos = 0;
  while (pos < n) {
    const size_t start = pos;
    const uint8_t h = d[pos++];
    if (h & 0x80) break;  // forbidden bit
    if (h & 0x04) ++pos;  // extension header
    uint64_t size = 0;
    if (h & 0x02) {
      if (!Leb128(d, n, &pos, &size)) break;
    } else {
      size = pos <= n ? n - pos : 0;
    }
    if (pos > n || size > n - pos) break;
    out.push_back({(h >> 3) & 15, start, pos, pos + size_t(size)});
    pos += size_t(size);
  }
  return out;
}

// A frame header opens with show_existing_frame, frame_type and
// show_frame, unless the sequence has only still pictures.
void ReadAv1(const uint8_t* d, size_t n, FramePacketInfo& info) {
  bool reducedStill = false, firstFrame = true;
  for (const Obu& o : Obus(d, n)) {
    if (o.type == kObuSequenceHeader && o.end > o.payload) {
      info.headers = true;
      reducedStill = (d[o.payload] >> 3) & 1;
    }
    if ((o.type != kObuFrameHeader && o.type != kObuFrame) || o.end == o.payload) continue;
    ++info.pictures;
    const uint8_t h = d[o.payload];
    const bool existing = !reducedStill && (h & 0x80);
    const bool key = reducedStill || ((h >> 5) & 3) == 0;
    const bool shown = reducedStill || existing || (h & 0x10);
    if (shown) info.shown = true;
    if (firstFrame && !existing && key && shown) info.reset = true;
    firstFrame = false;
  }
}

void ReadMpeg4(const uint8_t* d, size_t n, FramePacketInfo& info) {
  const Mpeg4Packet p = ParseMpeg4Packet(d, n, nullptr, true);
  info.pictures = p.vops;
  info.shown = p.vops > 0;
  info.reset = p.kind == PictureKind::Intra;
  info.headers = p.hasVol;
}

// The sequence header OBUs of an av1C record's configOBUs.
std::vector<uint8_t> Av1SequenceHeader(const uint8_t* d, size_t n) {
  if (n < 4 || d[0] != 0x81) return {};
  for (const Obu& o : Obus(d + 4, n - 4))
    if (o.type == kObuSequenceHeader) return std::vector<uint8_t>(d + 4 + o.start, d + 4 + o.end);
  return {};
}

// No alternate reference frames and no lag: each packet of a run is one
// shown frame, as the index counts them; one thread gives the same bytes
// on any machine.
void SetUpVp9(const JobRecord& job, AVCodecContext* enc) {
  enc->bit_rate = 0;
  SetContainerEncoderOption(job, enc, "crf", "18");
  SetContainerEncoderOption(job, enc, "deadline", "good");
  SetContainerEncoderOption(job, enc, "cpu-used", "4");
  SetContainerEncoderOption(job, enc, "lag-in-frames", "0");
  SetContainerEncoderOption(job, enc, "auto-alt-ref", "0");
  SetContainerEncoderOption(job, enc, "row-mt", "0");
}

// A run opens with a key frame (not a forward key frame) and holds no
// other; the encoder's level is its own, as it says in its sequence header.
void SetUpAv1(const JobRecord& job, AVCodecContext* enc, bool svt) {
  enc->level = FF_LEVEL_UNKNOWN;
  enc->bit_rate = 0;
  if (svt) {
    // SVT-AV1 prints its banner and settings to standard error unless its
    // log level, read from the environment when it starts, says otherwise.
    // Set once, before the first encoder, and only where nobody set it.
    static std::once_flag quiet;
    std::call_once(quiet, [] { setenv("SVT_LOG", "1", 0); });  // NOLINT(concurrency-mt-unsafe): no other writer
    SetContainerEncoderOption(job, enc, "preset", "10");
    SetContainerEncoderOption(job, enc, "crf", "20");
    SetContainerEncoderOption(job, enc, "svtav1-params", "lp=1:scd=0:irefresh-type=2:enable-overlays=0");
  } else {
    SetContainerEncoderOption(job, enc, "crf", "20");
    SetContainerEncoderOption(job, enc, "cpu-used", "6");
    SetContainerEncoderOption(job, enc, "row-mt", "0");
    SetContainerEncoderOption(job, enc, "enable-fwd-kf", "0");
  }
}

}  // namespace

bool IsWholeFrameCodec(AVCodecID codec) {
  return codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1 || codec == AV_CODEC_ID_MPEG4;
}

FramePacketInfo ReadFramePacket(AVCodecID codec, const uint8_t* data, size_t size) {
  FramePacketInfo info;
  if (!data) return info;
  if (codec == AV_CODEC_ID_VP9) ReadVp9(data, size, info);
  if (codec == AV_CODEC_ID_AV1) ReadAv1(data, size, info);
  if (codec == AV_CODEC_ID_MPEG4) ReadMpeg4(data, size, info);
  return info;
}

bool NoteFramePacket(AVCodecID codec, const AVPacket* pkt, ContainerFrame& frame, std::string* why) {
  const FramePacketInfo info = ReadFramePacket(codec, pkt->data, size_t(pkt->size));
  frame.idr = info.reset;
  if (codec == AV_CODEC_ID_MPEG4 && info.pictures > 1) {
    *why = "The source's MPEG-4 video is a packed bitstream (two pictures in one packet)";
    return false;
  }
  if (!info.shown) {
    *why = "A video packet of the source shows no picture";
    return false;
  }
  return true;
}

bool SetUpWholeFrameCodec(const JobRecord& job, ContainerSource& s, const AVStream* st, std::string* why) {
  const AVCodecParameters* par = st->codecpar;
  const uint8_t* extra = par->extradata;
  const size_t extraSize = size_t(std::max(par->extradata_size, 0));
  if (s.codec == AV_CODEC_ID_AV1 && extra) s.resumeHeaders = Av1SequenceHeader(extra, extraSize);
  if (s.codec == AV_CODEC_ID_MPEG4 && extra) {
    Mpeg4Vol vol;
    if (ParseMpeg4Vol(extra, extraSize, vol)) s.resumeHeaders.assign(extra, extra + extraSize);
  }
  if (!WholeFrameEncoderName(par)) {
    *why = "No encoder here takes this video's picture format";
    return false;
  }
  // B-frames of a run are decoded one frame after they arrive.
  const int64_t encoderDelay = s.codec == AV_CODEC_ID_MPEG4 && s.index.maxBRun > 0 ? 1 : 0;
  s.dtsDelay = std::max<int64_t>(s.index.reorder, encoderDelay);
  MediaLog(job, std::string("ContainerSmartSplit:  Encoder ") + WholeFrameEncoderName(par));
  return true;
}

std::vector<uint8_t> ResumedFramePacket(const ContainerSource& s, const AVPacket* pkt) {
  if (s.resumeHeaders.empty() || !pkt->data) return {};
  const uint8_t* d = pkt->data;
  const size_t n = size_t(pkt->size);
  if (ReadFramePacket(s.codec, d, n).headers) return {};
  size_t at = 0;
  if (s.codec == AV_CODEC_ID_AV1) {  // after a temporal delimiter, if any
    const std::vector<Obu> obus = Obus(d, n);
    if (!obus.empty() && obus[0].type == kObuTemporalDelimiter) at = obus[0].end;
  }
  std::vector<uint8_t> out(d, d + at);
  out.insert(out.end(), s.resumeHeaders.begin(), s.resumeHeaders.end());
  out.insert(out.end(), d + at, d + n);
  return out;
}

const AVCodecParameters* WebmMisfit(const AVFormatContext* ctx) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    switch (par->codec_id) {
      case AV_CODEC_ID_VP8:
      case AV_CODEC_ID_VP9:
      case AV_CODEC_ID_AV1:
      case AV_CODEC_ID_VORBIS:
      case AV_CODEC_ID_OPUS:
      case AV_CODEC_ID_WEBVTT: break;
      default: return par;
    }
  }
  return nullptr;
}

const char* WholeFrameEncoderName(const AVCodecParameters* par) {
  const AVPixelFormat format = AVPixelFormat(par->format);
  switch (par->codec_id) {
    case AV_CODEC_ID_VP9:
      return EncoderTakes(avcodec_find_encoder_by_name("libvpx-vp9"), format) ? "libvpx-vp9" : nullptr;
    case AV_CODEC_ID_AV1:
      // SVT-AV1 takes 4:2:0 pictures of 64 by 64 and more.
      if (par->width >= 64 && par->height >= 64 && EncoderTakes(avcodec_find_encoder_by_name("libsvtav1"), format))
        return "libsvtav1";
      return EncoderTakes(avcodec_find_encoder_by_name("libaom-av1"), format) ? "libaom-av1" : nullptr;
    case AV_CODEC_ID_MPEG4: return EncoderTakes(avcodec_find_encoder_by_name("mpeg4"), format) ? "mpeg4" : nullptr;
    default: return nullptr;
  }
}

void SetUpWholeFrameEncoder(const JobRecord& job, AVCodecContext* enc, const AVStream* st,
                            const ContainerIndex& index) {
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_id == AV_CODEC_ID_VP9) {
    enc->max_b_frames = 0;
    SetUpVp9(job, enc);
  } else if (par->codec_id == AV_CODEC_ID_AV1) {
    enc->max_b_frames = 0;
    SetUpAv1(job, enc, std::string(enc->codec->name) == "libsvtav1");
  } else {
    Mpeg4Vol vol;
    if (par->extradata) ParseMpeg4Vol(par->extradata, size_t(std::max(par->extradata_size, 0)), vol);
    enc->max_b_frames = std::min(index.maxBRun, 4);
    SetUpMpeg4Tools(job, enc, vol, av_q2d(enc->framerate));
    // A run's own B-frames never reach past its end.
    enc->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    SetContainerEncoderOption(job, enc, "sc_threshold", "1000000000");
  }
}

}  // namespace tess
