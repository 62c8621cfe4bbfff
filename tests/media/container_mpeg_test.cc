// The container route on MPEG containers, end to end through the terminal
// program: MPEG-2 video with an MP2 and an AC-3 programme in a transport
// stream (by ffmpeg and by GStreamer) and in M2TS's 192-byte packets,
// MPEG-2 with AC-3 in a DVD program stream and with MP2 in a plain one,
// and H.264 with AC-3 in M2TS,
// split into segments of the source's own container and cut into a clip,
// every frame checked against the source's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tests/media/avi_fixtures.h"
#include "tests/media/container_probe.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/writer_fixtures.h"

namespace tess::testing {
namespace {

constexpr double kLongestAudioFrame = 1536.0 / 48000;  // AC-3; MP2's is 1152

// An ffmpeg command: a test picture of size at rate and the words of more
// (no word holds a space), encoded on one thread, so that the fixture has
// the same bytes on every machine (the vob muxer's missing times depend on
// them).
std::vector<std::string> Ffmpeg(const std::string& size, const std::string& rate, const std::string& more) {
  std::vector<std::string> a = {"ffmpeg", "-y",    "-v", "error",
                                "-f",     "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate};
  std::istringstream words(more);
  for (std::string w; words >> w;) a.push_back(w);
  a.insert(a.end(), {"-threads", "1"});
  return a;
}

constexpr const char* kTone = " -f lavfi -i sine=frequency=440:sample_rate=48000 ";
constexpr const char* kHigherTone = " -f lavfi -i sine=frequency=660:sample_rate=48000 ";

// 5 s of MPEG-2 in groups of 12 with two B-pictures (open groups, as
// ffmpeg writes them), an English MP2 and a French AC-3 track, under
// PIDs and service ids of its own; programmes: each track its own (M2TS
// holds one).
std::vector<std::string> TwoProgrammes(bool m2ts) {
  return Ffmpeg("320x240", "25",
                std::string(kTone) + kHigherTone +
                    "-map 0:v -map 1:a -map 2:a -t 5 -c:v mpeg2video -g 12 -bf 2 -b:v 1500k -c:a:0 mp2 -c:a:1 ac3 "
                    "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -streamid 0:0x1e1 -streamid 1:0x1e2 "
                    "-streamid 2:0x1e3 -f mpegts -mpegts_pmt_start_pid 0x300 " +
                    (m2ts ? "-mpegts_m2ts_mode 1 -mpegts_service_id 7"
                          : "-program title=One:program_num=10:st=0:st=1 -program title=Two:program_num=20:st=0:st=2"));
}

// A DVD title's stream, scaled down: NTSC rate, interlaced with the top
// field first, 4:3, groups of 15, AC-3.
std::vector<std::string> DvdTitle() {
  return Ffmpeg("352x240", "30000/1001",
                std::string(kTone) +
                    "-t 5 -c:v mpeg2video -g 15 -bf 2 -b:v 2000k -maxrate 9000k -bufsize 1835k -flags +ilme+ildct "
                    "-top 1 -aspect 4:3 -c:a ac3 -f dvd");
}

// MPEG-2 by the vob muxer, which leaves some pictures' times out.
std::vector<std::string> PlainProgramStream() {
  return Ffmpeg("320x240", "25", std::string(kTone) + "-t 4 -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f vob");
}

// A camcorder's AVCHD: H.264 High with a pyramid of three B-frames and an
// IDR every 12 frames, AC-3 and AAC, in 192-byte packets.
std::vector<std::string> Avchd() {
  return Ffmpeg("320x240", "25",
                std::string(kTone) + kHigherTone +
                    "-map 0:v -map 1:a -map 2:a -t 5 -pix_fmt yuv420p -c:v libx264 -profile:v high -bf 3 "
                    "-x264-params b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0 -c:a:0 ac3 -c:a:1 aac "
                    "-f mpegts -mpegts_m2ts_mode 1");
}

// GStreamer: mjpegtools' encoder (a sequence header only at the start,
// groups of 15 without B-pictures) and mpegtsmux with AC-3 and MP2.
std::string GstTransport() {
  const std::vector<std::string> picture = Ffmpeg("320x240", "25", "-t 5 -pix_fmt yuv420p -f yuv4mpegpipe");
  const std::string tone = " num-buffers=235 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! ";
  return GstFromFfmpeg(picture, "mpeg2enc format=3 ! mpegvideoparse ! m. audiotestsrc" + tone +
                                    "avenc_ac3 ! ac3parse ! m. audiotestsrc freq=660" + tone +
                                    "twolamemp2enc ! mpegaudioparse ! m. mpegtsmux name=m");
}

// The container, each stream's type, codec, PID and language, each
// programme's service id, PMT PID and streams.
std::string Layout(const std::string& path) {
  return Probe(path, {"-show_entries", "format=format_name:stream=codec_type,codec_name,id:stream_tags=language"}) +
         Probe(path, {"-show_entries", "program=program_num,pmt_pid:stream=id"});
}

// The display times of the decoded frames, sorted: a program stream's
// packet may hold a picture's start without its time, which the decoder
// then guesses (or leaves out: N/A). Side data has lines of its own.
std::vector<double> ShownTimes(const std::string& path) {
  std::vector<double> shown;
  for (const std::string& line :
       Lines(Probe(path, {"-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time"})))
    if (line.find(':') == std::string::npos && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
      shown.push_back(Number(line.substr(0, line.find(','))));
  std::sort(shown.begin(), shown.end());
  return shown;
}

struct Source {
  const char* name;
  int width, height, audioTracks;
  bool gstreamer;
  // The vob muxer writes no time for a picture that starts inside a PES
  // packet after another, and the decoder cannot always guess it.
  bool timesMayMiss = false;
};

class MpegContainerSplit : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const Source& s = GetParam();
    src_ = dir_ / s.name;
    const std::string name = s.name;
    if (s.gstreamer) {
      if (!HaveGstElements({"mpeg2enc", "mpegtsmux", "avenc_ac3", "twolamemp2enc", "y4mdec"}))
        GTEST_SKIP() << "GStreamer's elements are not installed";
      ASSERT_EQ(MakeByShell(GstTransport(), src_), "");
    } else {
      std::string why;
      const std::vector<std::string> args = name == "title.vob"    ? DvdTitle()
                                            : name == "plain.mpg"  ? PlainProgramStream()
                                            : name == "avchd.m2ts" ? Avchd()
                                                                   : TwoProgrammes(name.ends_with(".m2ts"));
      ASSERT_TRUE(RunFfmpegStored(args, src_, &why)) << why;
    }
    source_ = ShownTimes(src_);
    srcHash_ = FrameMd5s(src_);
    srcLuma_ = LumaFrames(src_, s.width, s.height);
    if (s.timesMayMiss && source_.size() >= 2 && source_.size() < srcHash_.size()) {
      // A picture the decoder could not time: the fixture's rate is fixed,
      // so its frames show one step apart from the first.
      double step = source_[1] - source_[0];
      for (size_t i = 2; i < source_.size(); ++i) step = std::min(step, source_[i] - source_[i - 1]);
      const double first = source_[0];
      source_.resize(srcHash_.size());
      for (size_t i = 0; i < source_.size(); ++i) source_[i] = first + double(i) * step;
    }
    ASSERT_EQ(srcHash_.size(), source_.size());
  }

  std::string Segment(int n) const { return dir_ / SegmentName(GetParam().name, n); }

  // The part holds frames [first, first + count) of the source: decode
  // stamps strictly increasing, display stamps those of the source from
  // its first; each frame the source's at its place (so the first is the
  // frame at the cut), copied ones bit for bit. Gives the seconds the
  // frames last.
  double CheckPart(const std::string& part, size_t first, size_t* copied, size_t* encoded, double* psnrSum) {
    const Source& s = GetParam();
    const std::vector<std::string> hash = FrameMd5s(part), luma = LumaFrames(part, s.width, s.height);
    const VideoTimes t = {Times(part).dts, ShownTimes(part)};
    EXPECT_EQ(luma.size(), hash.size());
    EXPECT_LE(first + hash.size(), srcHash_.size());
    for (size_t i = 1; i < t.dts.size(); ++i) EXPECT_LT(t.dts[i - 1], t.dts[i]) << "packet " << i;
    if (t.shown.size() == hash.size()) {
      for (size_t i = 0; i < t.shown.size() && first + i < source_.size(); ++i)
        EXPECT_NEAR(t.shown[i] - t.shown[0], source_[first + i] - source_[first], 1e-4) << "frame " << i;
    } else {
      // Each time the decoder knows is one of the source's frames'.
      EXPECT_TRUE(s.timesMayMiss) << t.shown.size() << " of " << hash.size() << " frames have a time";
      EXPECT_LE((hash.size() - std::min(hash.size(), t.shown.size())) * 20, hash.size());
      for (double shown : t.shown) {
        const double at = source_[first] + shown - t.shown[0];
        EXPECT_TRUE(std::any_of(source_.begin(), source_.end(), [&](double v) { return std::abs(v - at) < 1e-4; }))
            << shown;
      }
    }
    for (size_t i = 0; i < hash.size() && i < luma.size() && first + i < srcHash_.size(); ++i) {
      if (hash[i] == srcHash_[first + i]) {
        ++*copied;
        continue;
      }
      ++*encoded;
      const double psnr = Psnr(luma[i], srcLuma_[first + i]);
      *psnrSum += psnr;
      EXPECT_GE(psnr, 35) << "frame " << first + i << " of the source";
    }
    const size_t end = first + hash.size();
    const double step = source_[1] - source_[0];
    return (end < source_.size() ? source_[end] : source_.back() + step) - source_[first];
  }

  TempDir dir_;
  IsolatedHome home_;
  std::string src_;
  std::vector<double> source_;  // display times
  std::vector<std::string> srcHash_, srcLuma_;
};

TEST_P(MpegContainerSplit, SegmentsHoldEveryFrameStreamAndPidInTheSourcesContainer) {
  const Source& s = GetParam();
  const std::vector<std::string> parts = SmartSplitParts(dir_.path(), s.name, ReadFile(src_).size() / 1024 / 3);
  ASSERT_GE(parts.size(), 3u);

  const std::string layout = Layout(src_);
  size_t first = 0, copied = 0, encoded = 0;
  double psnrSum = 0;
  std::vector<double> audioTotal(size_t(s.audioTracks), 0);
  for (const std::string& p : parts) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Layout(p), layout);
    const DecodeResult d = Decode(p);
    EXPECT_EQ(d.complaints, 0) << d.text;
    const size_t count = FrameMd5s(p).size();
    ASSERT_GT(count, 0u);
    const double video = CheckPart(p, first, &copied, &encoded, &psnrSum);
    first += count;
    for (int a = 0; a < s.audioTracks; ++a) {
      const double audio = AudioSeconds(p, a);
      audioTotal[size_t(a)] += audio;
      // The first and the last part keep what the source's audio has
      // before and after its video.
      if (p != parts.front() && p != parts.back()) {
        EXPECT_NEAR(audio, video, kLongestAudioFrame) << "track " << a;
      }
    }
  }
  EXPECT_EQ(first, srcHash_.size()) << "frames lost or doubled";
  for (int a = 0; a < s.audioTracks; ++a)
    EXPECT_NEAR(audioTotal[size_t(a)], AudioSeconds(src_, a), 1e-3) << "audio of track " << a << " lost or doubled";
  std::printf("[ share ] %s: %zu segments, %zu of %zu frames re-encoded, PSNR mean %.1f dB\n", s.name, parts.size(),
              encoded, first, encoded ? psnrSum / double(encoded) : 99.0);
  EXPECT_GT(copied, 2 * encoded) << "copied frames are the great majority";
}

// A clip holds the frames that start in [start, stop), from inside a GOP.
TEST_P(MpegContainerSplit, ClipStartsInsideAGopAtItsFrame) {
  const Source& s = GetParam();
  auto firstAtOrAfter = [&](double t) {
    return size_t(std::lower_bound(source_.begin(), source_.end(), source_[0] + t - 1e-6) - source_.begin());
  };
  const struct {
    std::string option;
    size_t first, count;
  } rows[] = {{"--editframe=17,77", 17, 60},
              {"--edittime=1.3,2.9", firstAtOrAfter(1.3), firstAtOrAfter(2.9) - firstAtOrAfter(1.3)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    ::unlink(Segment(0).c_str());
    const CommandResult r = RunCommand({CliPath(), src_, "--mode=vid", row.option});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Layout(Segment(0)), Layout(src_));
    EXPECT_EQ(Decode(Segment(0)).complaints, 0);
    size_t copied = 0, encoded = 0;
    double psnrSum = 0;
    const double seconds = CheckPart(Segment(0), row.first, &copied, &encoded, &psnrSum);
    EXPECT_EQ(copied + encoded, row.count);
    std::printf("[ share ] %s %s: %zu of %zu frames re-encoded, PSNR mean %.1f dB\n", s.name, row.option.c_str(),
                encoded, row.count, encoded ? psnrSum / double(encoded) : 99.0);
    EXPECT_GT(encoded, 0u) << "the clip starts between keyframes";
    EXPECT_GT(copied, encoded);
    for (int a = 0; a < s.audioTracks; ++a) EXPECT_NEAR(AudioSeconds(Segment(0), a), seconds, kLongestAudioFrame);
  }
}

// A recording that begins inside a group of pictures (the bytes of a
// transport stream from a packet in its middle on): the segments hold the
// frames a decoder shows, from the first I-picture on, every one once.
TEST(MpegContainerRecording, BeginsInsideAGroupOfPictures) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string whole = dir / "whole.ts", src = dir / "late.ts";
  ASSERT_TRUE(RunFfmpegStored(TwoProgrammes(false), whole));
  const std::vector<uint8_t> bytes = ReadFile(whole);
  WriteFile(src, std::vector<uint8_t>(bytes.begin() + ptrdiff_t{188} * 1500, bytes.end()));
  ::unlink(whole.c_str());
  const std::vector<std::string> shown = FrameMd5s(src);
  ASSERT_GT(shown.size(), 50u);
  // The decoder's one complaint of the pictures without their sequence
  // header, as for any source that is damaged at its start.
  const std::vector<std::string> parts =
      SmartSplitParts(dir.path(), "late.ts", bytes.size() / 1024 / 8,
                      "tessaline-cli: warning: FFmpeg: [mpeg2video] Invalid frame dimensions 0x0.\n");
  ASSERT_GE(parts.size(), 3u);
  std::vector<std::string> frames;
  for (const std::string& p : parts) {
    EXPECT_EQ(Decode(p).complaints, 0) << p;
    for (std::string& h : FrameMd5s(p)) frames.push_back(std::move(h));
  }
  ASSERT_EQ(frames.size(), shown.size());
  size_t same = 0;
  for (size_t i = 0; i < frames.size(); ++i) same += frames[i] == shown[i];
  EXPECT_GT(same, frames.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(, MpegContainerSplit,
                         ::testing::Values(Source{"two.ts", 320, 240, 2, false}, Source{"two.m2ts", 320, 240, 2, false},
                                           Source{"title.vob", 352, 240, 1, false},
                                           Source{"plain.mpg", 320, 240, 1, false, true},
                                           Source{"avchd.m2ts", 320, 240, 2, false},
                                           Source{"gst.ts", 320, 240, 2, true}),
                         [](const ::testing::TestParamInfo<Source>& i) { return TestNameOf(i.param.name); });

}  // namespace
}  // namespace tess::testing
