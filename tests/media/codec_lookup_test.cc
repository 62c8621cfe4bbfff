// Encoder lookup, audio format matching, the uncompressed working types,
// and the media analysis of a source.

#include <gtest/gtest.h>

#include "job/job_record.h"
#include "media/codec_lookup.h"
#include "media/media_probe.h"
#include "tests/media/avi_fixtures.h"
#include "tests/support/scripted_frontend.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tess::testing {
namespace {

TEST(CodecLookup, NearestAllowedValue) {
  struct Case {
    // c is the candidate, t the target, then come the range and the step. The cost is the distance
    // of the result from the target, divided by the target: 44100 for 48000 costs 3900 / 48000. A
    // zero target cannot divide, so the bare distance counts, as with -2 against 0, which costs 2.
    int32_t c, t, min, max, gran, value;
    float cost;
  } cases[] = {
      {44100, 48000, 0, 0, 0, 44100, 3900.0f / 48000},  // no granularity: the candidate
      {5, 0, 0, 0, 0, 5, 5.0f},                         // target 0: the cost is the value
      {1, 1, 2, 6, 1, 2, 1.0f},                         // below the minimum
      {1, 0, 2, 6, 1, 2, 2.0f},
      {1, 8, 2, 6, 1, 6, 2.0f / 8},  // above the maximum
      {1, 0, -4, -2, 1, -2, 2.0f},
      {1, 22050, 8000, 48000, 1000, 22000, 50.0f / 22050},  // nearest step
      {1, 22600, 8000, 48000, 1000, 23000, 400.0f / 22600},
  };
  for (const Case& c : cases) {
    // Once there is a step the result follows the target, not the candidate: the 22050 row passes
    // 1 as its candidate, yet gets 22000, the multiple of the step nearest the target.
    NearestResult r = NearestAllowedValue(c.c, c.t, c.min, c.max, c.gran);
    EXPECT_EQ(r.value, c.value) << c.t;
    EXPECT_FLOAT_EQ(r.cost, c.cost) << c.t;
  }
}

// An encoder capability of one fixed format: each range holds a single value, so what sets two of
// them apart is how far their formats lie from the source. avg is in bytes per second, as in the
// wave format, not in bits.
AudioStreamCaps Caps(uint16_t ch, uint32_t rate, uint16_t bits, uint32_t avg) {
  AudioStreamCaps c;
  c.format.nChannels = ch;
  c.format.nSamplesPerSec = rate;
  c.format.wBitsPerSample = bits;
  c.format.nAvgBytesPerSec = avg;
  c.minChannels = c.maxChannels = ch;
  c.minSampleRate = c.maxSampleRate = int32_t(rate);
  c.minBits = c.maxBits = bits;
  c.channelGranularity = c.sampleRateGranularity = c.bitsGranularity = 1;
  return c;
}

TEST(CodecLookup, AudioRecompressionChoice) {
  MediaType src;
  src.majortype = MajorType::Audio;
  src.formattype = FormatType::WaveFormatEx;
  // 18 is the size of a WAVEFORMATEX with no extra bytes behind it; the 16000 bytes per second
  // below are 128 kbit/s.
  src.cbFormat = 18;
  src.wfx.nChannels = 2;
  src.wfx.nSamplesPerSec = 44100;
  src.wfx.nAvgBytesPerSec = 16000;
  AudioRecompression choice;
  // One capability wins whatever its cost.
  SelectAudioCodecRecompressionParams(src, {Caps(1, 8000, 16, 1000)}, choice);
  EXPECT_EQ(choice.capsIndex, 0);
  EXPECT_EQ(choice.adjustedChannels, 1);  // above a range of one value: its maximum
  // The closest; of two equal ones the earlier.
  SelectAudioCodecRecompressionParams(
      src, {Caps(1, 22050, 0, 16000), Caps(2, 44100, 0, 16000), Caps(2, 44100, 0, 16000)}, choice);
  // The first entry misses on channels and rate, while the other two match the source alike and
  // tie. If an equal cost could replace the best so far, this would be 2.
  EXPECT_EQ(choice.capsIndex, 1);
  EXPECT_EQ(choice.adjustedSampleRate, 44100u);
  SelectAudioCodecRecompressionParams(src, {}, choice);
  // The same choice object went through the calls above, so zero channels show that an empty list
  // resets it instead of leaving an old answer.
  EXPECT_EQ(choice.adjustedChannels, 0);
  // Real encoder capabilities: every combination of its rates, layouts and formats.
  const AVCodec* mp3 = avcodec_find_encoder(AV_CODEC_ID_MP3);
  // Needs an FFmpeg build with an MP3 encoder; the capabilities are read from it next.
  ASSERT_NE(mp3, nullptr);
  std::vector<AudioStreamCaps> caps = AudioEncoderCaps(mp3);
  ASSERT_FALSE(caps.empty());
  SelectAudioCodecRecompressionParams(src, caps, choice);
  // The index depends on the order in which the encoder's rates and layouts are listed, so the
  // test looks at the format behind it.
  EXPECT_EQ(caps[size_t(choice.capsIndex)].format.nSamplesPerSec, 44100u);
  EXPECT_EQ(caps[size_t(choice.capsIndex)].format.nChannels, 2);
}

TEST(CodecLookup, UncompressedTypes) {
  MediaType v;
  v.majortype = MajorType::Video;
  v.formattype = FormatType::VideoInfo;
  // 88 is the size of a VIDEOINFOHEADER, the least the conversion accepts; 87 is refused further
  // down.
  v.cbFormat = 88;
  // The odd width makes row padding show: 175 pixels take 525 bytes at 24 bits, padded to 528, and
  // 350 at 16 bits, padded to 352. The negative height marks a top-down picture and must not make
  // the image size negative.
  v.vih.biWidth = 175;
  v.vih.biHeight = -144;
  v.vih.AvgTimePerFrame = 400000;
  const struct {
    uint16_t bits, out;
    uint32_t subtype;
  } cases[] = {{12, 24, kSubtypeRGB24},
               {24, 24, kSubtypeRGB24},
               {32, 24, kSubtypeRGB24},
               {16, 16, kSubtypeRGB555},
               {8, 16, kSubtypeRGB555}};
  for (const auto& c : cases) {
    v.vih.biBitCount = c.bits;
    MediaType d;
    ASSERT_TRUE(MakeUncompressedVideoType(v, d));
    EXPECT_EQ(d.vih.biBitCount, c.out);
    EXPECT_EQ(d.subtype, c.subtype);
    // Rows are rounded up to four bytes, then multiplied by the height without its sign: 528 * 144
    // = 76032 for 24 bits, 352 * 144 = 50688 for 16.
    EXPECT_EQ(d.vih.biSizeImage, ((c.out * 175u + 31) / 8 & ~3u) * 144u);
    EXPECT_EQ(d.vih.AvgTimePerFrame, 400000);
    EXPECT_EQ(d.cbFormat, 88u);
  }
  v.cbFormat = 87;
  MediaType d;
  EXPECT_FALSE(MakeUncompressedVideoType(v, d));

  MediaType a;
  a.formattype = FormatType::WaveFormatEx;
  a.cbFormat = 18;
  a.wfx.nSamplesPerSec = 48000;
  for (uint16_t ch : {6, 1}) {
    a.wfx.nChannels = ch;
    ASSERT_TRUE(MakeUncompressedAudioType(a, d));
    // More than two channels are folded to stereo, so 6 gives 2, while mono stays mono.
    EXPECT_EQ(d.wfx.nChannels, ch > 2 ? 2 : ch);
    EXPECT_EQ(d.wfx.wBitsPerSample, 16);
    EXPECT_EQ(d.wfx.nBlockAlign, d.wfx.nChannels * 2);
    // The rates must follow the new channel count, not the source's: 2 channels of 2 bytes give 4
    // * 48000 = 192000, mono gives 96000.
    EXPECT_EQ(d.wfx.nAvgBytesPerSec, d.wfx.nBlockAlign * 48000u);
    EXPECT_EQ(d.subtype, kWaveFormatPcm);
  }
  // The wave fields are still filled in, so the format type alone causes the refusal.
  a.formattype = FormatType::VideoInfo;
  EXPECT_FALSE(MakeUncompressedAudioType(a, d));
}

TEST(CodecLookup, SubtypeCodesAndEncoders) {
  MediaType v;
  v.majortype = MajorType::Video;
  // A video code comes out in upper case even when the file has it in lower case.
  v.subtype = MKTAG('d', 'v', 's', 'd');
  EXPECT_EQ(MediaSubtypeCode(v), "DVSD");
  MediaType a;
  a.majortype = MajorType::Audio;
  // An audio code is the format tag in decimal, not hex: 0x161 is 353. The audio rows below use
  // the same form.
  a.subtype = 0x161;
  EXPECT_EQ(MediaSubtypeCode(a), "353");

  struct Case {
    CompressorCategory category;
    const char* code;
    AVCodecID id;  // AV_CODEC_ID_NONE: none found
  } cases[] = {
      {CompressorCategory::Video, "DIVX", AV_CODEC_ID_MPEG4},
      {CompressorCategory::Video, "XVID", AV_CODEC_ID_MPEG4},
      {CompressorCategory::Video, "H264", AV_CODEC_ID_H264},
      {CompressorCategory::Video, "DIV3", AV_CODEC_ID_MSMPEG4V3},
      {CompressorCategory::Video, "MJPG", AV_CODEC_ID_MJPEG},
      {CompressorCategory::Video, "ZZZZ", AV_CODEC_ID_NONE},
      {CompressorCategory::Audio, "85", AV_CODEC_ID_MP3},
      {CompressorCategory::Audio, "1", AV_CODEC_ID_PCM_S16LE},
  };
  for (const Case& c : cases) {
    Compressor k;
    const bool found = FindEncoderByFourcc(c.category, c.code, k);
    EXPECT_EQ(found, c.id != AV_CODEC_ID_NONE) << c.code;
    if (found) {
      EXPECT_EQ(k.codec->id, c.id) << c.code;
      // The display name carries the code after a backslash, which the prefix lookup further down
      // relies on.
      EXPECT_NE(k.displayName.find(std::string("\\") + c.code), std::string::npos);
    }
  }
  // A source's code through its alias: an alias to a code no encoder
  // writes falls back to the source's own.
  const struct {
    const char* code;
    const char* alias;
    AVCodecID id;
  } aliased[] = {
      {"DX50", "DIVX", AV_CODEC_ID_MPEG4},    {"DX50", "ZZZZ", AV_CODEC_ID_MPEG4},
      {"YUY2", "IV41", AV_CODEC_ID_RAWVIDEO}, {"UYVY", "IV41", AV_CODEC_ID_RAWVIDEO},
      {"IV50", "XVID", AV_CODEC_ID_MPEG4},    {"IV50", "ZZZZ", AV_CODEC_ID_NONE},
      {"ZZZZ", "ZZZZ", AV_CODEC_ID_NONE},
  };
  for (const auto& c : aliased) {
    Compressor k;
    // The IV50 rows tell the two paths apart: no encoder writes IV50 itself, so XVID can only come
    // from the alias, and with ZZZZ as alias both tries fail.
    const bool found = FindVideoEncoderForCode(c.code, c.alias, k);
    EXPECT_EQ(found, c.id != AV_CODEC_ID_NONE) << c.code << " as " << c.alias;
    if (found) {
      EXPECT_EQ(k.codec->id, c.id) << c.code << " as " << c.alias;
    }
  }
  // A code matches the start of a display name's last part.
  Compressor k;
  ASSERT_TRUE(FindEncoderByFourcc(CompressorCategory::Audio, "8", k));
  EXPECT_EQ(k.displayName.substr(k.displayName.rfind('\\'), 2), "\\8");

  JobRecord job;
  MediaType mp3;
  // 0x55 is 85 in decimal, the code that found the MP3 encoder in the table above.
  mp3.subtype = 0x55;
  ASSERT_TRUE(FindAudioEncoderForSource(job, mp3, k));
  EXPECT_EQ(k.codec->id, AV_CODEC_ID_MP3);
}

TEST(MediaProbe, SourcesAndFailures) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  job.ui = &ui;
  const std::string dx50 = dir / "dx50.avi";
  // The first AVI fixture must stay the DX50 one with MP3 sound, since the checks below name its
  // codecs, picture size and frame rate.
  ASSERT_TRUE(MakeAviFixture(AviFixtures()[0], dx50, 2));
  SCompFmt0 video;
  MediaType audio;
  MediaInfo info;
  ASSERT_TRUE(GetCompressionData(job, dx50, video, audio, info)) << ui.Dump();
  EXPECT_EQ(info.streamCount, 2);
  EXPECT_TRUE(info.hasAudio);
  EXPECT_FALSE(info.pcmAudio);
  EXPECT_FALSE(info.uncompressedRgb);
  EXPECT_DOUBLE_EQ(info.frameRate, 25);
  EXPECT_NEAR(info.duration, 2, 0.05);
  EXPECT_EQ(info.pictureWidth, 176);
  EXPECT_EQ(info.pictureArea, 176 * 144);
  EXPECT_EQ(MediaSubtypeCode(video.mt), "DX50");
  EXPECT_EQ(MediaSubtypeCode(audio), "85");
  EXPECT_EQ(video.mt.cbFormat >= 88, true);

  const std::string rgb = dir / "rgb.avi";
  const AviFixture* bgr = nullptr;
  for (const AviFixture& f : AviFixtures())
    if (std::string(f.name) == "bgr24") bgr = &f;
  ASSERT_NE(bgr, nullptr);
  ASSERT_TRUE(MakeAviFixture(*bgr, rgb, 1));
  // Cleared so that no flag or size from the first file can pass for a result of this one.
  info = MediaInfo{};
  ASSERT_TRUE(GetCompressionData(job, rgb, video, audio, info));
  EXPECT_TRUE(info.uncompressedRgb);
  EXPECT_TRUE(info.pcmAudio);
  EXPECT_EQ(video.mt.subtype, kSubtypeRGB24);

  const std::string noVideo = dir / "audio.avi";
  ASSERT_EQ(RunCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine", "-t", "1", noVideo}).exitCode, 0);
  MediaInfo none;
  EXPECT_FALSE(GetCompressionData(job, noVideo, video, audio, none));
  EXPECT_TRUE(
      ui.ShowedMessage("ERROR:\n\nNo video stream exists or source file contains an unsupported media "
                       "type.\nVideo File Smart Split option can not be used"));
  // Bytes that are no media file at all get a different message from a file without video. The
  // texts part right after the ERROR heading, so the message shown above cannot satisfy this
  // check.
  const std::string junk = dir / "junk.avi";
  WriteFile(junk, RandomBytes(4096));
  EXPECT_FALSE(GetCompressionData(job, junk, video, audio, none));
  EXPECT_TRUE(ui.ShowedMessage(
      "ERROR:\n\nSource file contains an unsupported media type.\nVideo File Smart Split option can not be used"));
}

}  // namespace
}  // namespace tess::testing
