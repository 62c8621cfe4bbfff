// The container route end to end through the terminal program: H.264 with
// a B-pyramid and AAC in Matroska (with subtitles and chapters, by ffmpeg
// and by mkvmerge) and in MP4, split into segments of the source's own
// container and cut into a clip, every frame checked against the source's.

#include <gtest/gtest.h>

#include <unistd.h>

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/options.h"
#include "media/av_common.h"
#include "media/av_log.h"
#include "media/container_split.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "tests/media/avi_fixtures.h"
#include "tests/media/container_probe.h"
#include "tests/media/two_pass_report.h"
#include "tests/support/fixture_store.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

constexpr int kWidth = 160, kHeight = 120;
constexpr double kAacFrameSeconds = 1024.0 / 48000;

// Inputs every run passes to ffmpeg under the same name, so that the
// fixture store finds what it made before.
std::string StableInput(const std::string& name, const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "tess-container-inputs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = dir / name;
  if (!fs::exists(path, ec)) {
    const fs::path part = dir / (name + "." + std::to_string(::getpid()));
    WriteFile(part.string(), text);
    fs::rename(part, path, ec);
  }
  return path.string();
}

std::string Subtitles() {
  return StableInput("cues.srt",
                     "1\n00:00:00,500 --> 00:00:01,500\nOne\n\n2\n00:00:02,000 --> 00:00:03,200\nTwo\n\n"
                     "3\n00:00:04,100 --> 00:00:05,000\nThree\n");
}

std::string Chapters() {
  return StableInput("chapters.txt",
                     ";FFMETADATA1\ntitle=Demo\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2500\ntitle=One\n"
                     "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=6000\ntitle=Two\n");
}

// 6 s, 25 fps, H.264 High (or HEVC Main) with three B-frames in a pyramid
// and a keyframe every 12 frames; AAC in French. vfr: from frame 75 on,
// frames last 60 ms.
std::vector<std::string> H264Aac(bool subtitlesAndChapters, bool vfr, bool hevc = false) {
  std::vector<std::string> a = {"ffmpeg", "-y",    "-v", "error",
                                "-f",     "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                "-f",     "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
  if (subtitlesAndChapters) {
    for (const std::string& in : {Subtitles(), Chapters()}) a.insert(a.end(), {"-i", in});
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-map", "2:s", "-map_chapters", "3", "-map_metadata", "3", "-c:s",
                       "srt", "-metadata:s:s", "language=eng"});
  } else {
    a.insert(a.end(), {"-metadata", "title=Demo"});
  }
  if (vfr) a.insert(a.end(), {"-vf", "setpts='(N*0.04+gte(N,75)*(N-75)*0.02)/TB'", "-fps_mode", "vfr"});
  a.insert(a.end(), {"-t", "6", "-pix_fmt", "yuv420p"});
  if (hevc)
    a.insert(a.end(), {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params",
                       "keyint=12:min-keyint=12:scenecut=0:bframes=3:b-pyramid=1:open-gop=0:log-level=error"});
  else
    a.insert(a.end(), {"-c:v", "libx264", "-profile:v", "high", "-bf", "3", "-x264-params",
                       "b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0"});
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k", "-metadata:s:a", "language=fre"});
  return a;
}

// The container family, the streams' codecs and languages, the title.
std::string Shape(const std::string& path) {
  return Probe(path, {"-show_entries", "format=format_name:stream=codec_type,codec_name:stream_tags=language"}) +
         Probe(path, {"-show_entries", "format_tags=title"});
}

std::vector<std::string> FrameHashes(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                                                   "passthrough", "-f", "framemd5", "-"})
                                           .out))
    if (line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  return out;
}

struct Comparison {
  size_t copied = 0, encoded = 0;
  double worstPsnr = 99, psnrSum = 0;
};

// Frames of the segments, in order, against the source's from frame first:
// each the same or close.
void CompareFrames(const std::string& source, const std::vector<std::string>& parts, size_t first, size_t count,
                   Comparison& c) {
  const std::vector<std::string> srcHash = FrameHashes(source);
  const std::vector<std::string> srcLuma = LumaFrames(source, kWidth, kHeight);
  std::vector<std::string> hash, luma;
  for (const std::string& p : parts) {
    for (std::string& h : FrameHashes(p)) hash.push_back(std::move(h));
    for (std::string& l : LumaFrames(p, kWidth, kHeight)) luma.push_back(std::move(l));
  }
  ASSERT_EQ(hash.size(), count) << "frames lost or doubled";
  ASSERT_EQ(luma.size(), count);
  ASSERT_LE(first + count, srcHash.size());
  for (size_t i = 0; i < count; ++i) {
    if (hash[i] == srcHash[first + i]) {
      ++c.copied;
      continue;
    }
    ++c.encoded;
    const double psnr = Psnr(luma[i], srcLuma[first + i]);
    c.worstPsnr = std::min(c.worstPsnr, psnr);
    c.psnrSum += psnr;
    EXPECT_GE(psnr, 35) << "frame " << first + i;
  }
}

struct Source {
  const char* name;
  bool subtitles;
  bool mkvmerge;  // remuxed by mkvmerge from ffmpeg's MP4
  bool vfr;
  bool hevc;
};

class ContainerSplit : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const Source& s = GetParam();
    src_ = dir_ / s.name;
    std::string why;
    if (s.mkvmerge) {
      if (RunCommand({"mkvmerge", "--version"}).exitCode != 0) GTEST_SKIP() << "mkvmerge is not installed";
      ASSERT_TRUE(RunFfmpegStored(H264Aac(false, s.vfr, s.hevc), dir_ / "from.mp4", &why)) << why;
      const CommandResult r =
          RunCommand({"mkvmerge", "-q", "-o", src_, dir_ / "from.mp4", "--language", "0:eng", Subtitles()});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      ::unlink((dir_ / "from.mp4").c_str());
    } else {
      ASSERT_TRUE(RunFfmpegStored(H264Aac(s.subtitles, s.vfr, s.hevc), src_, &why)) << why;
    }
    source_ = Times(src_).shown;
  }

  // Frames [first, first + count) of the source against the part: its
  // time stamps those of the source from its first, decode stamps strictly
  // increasing; the seconds its frames last.
  double CheckTimes(const std::string& part, size_t first, size_t count) const {
    const VideoTimes t = Times(part);
    EXPECT_EQ(t.shown.size(), count);
    for (size_t i = 1; i < t.dts.size(); ++i) EXPECT_LT(t.dts[i - 1], t.dts[i]) << "packet " << i;
    for (size_t i = 1; i < t.shown.size(); ++i) EXPECT_LT(t.shown[i - 1], t.shown[i]) << "frame " << i;
    for (size_t i = 0; i < t.shown.size() && first + i < source_.size(); ++i)
      EXPECT_NEAR(t.shown[i] - t.shown[0], source_[first + i] - source_[first], 0.0015) << "frame " << i;
    return SourceSeconds(first, count);
  }

  // How long frames [first, first + count) of the source last.
  double SourceSeconds(size_t first, size_t count) const {
    const size_t end = first + count;
    const double last = source_.size() > 1 ? source_.back() - source_[source_.size() - 2] : 0;
    return (end < source_.size() ? source_[end] : source_.back() + last) - source_[first];
  }

  std::string Segment(int n) const { return dir_ / SegmentName(GetParam().name, n); }

  TempDir dir_;
  IsolatedHome home_;
  std::string src_;
  std::vector<double> source_;  // the source's display times
};

TEST_P(ContainerSplit, SegmentsHoldEveryFrameAndStreamInTheSourcesContainer) {
  const std::vector<std::string> parts =
      SmartSplitParts(dir_.path(), GetParam().name, ReadFile(src_).size() / 1024 / 3 - 4);
  ASSERT_GE(parts.size(), 3u);

  const std::string shape = Shape(src_);
  const size_t srcFrames = FrameHashes(src_).size();
  size_t subtitleCues = 0, first = 0;
  double audioTotal = 0;
  for (const std::string& p : parts) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Shape(p), shape);
    const DecodeResult d = Decode(p);
    EXPECT_EQ(d.complaints, 0) << d.text;
    // The first part keeps the lead the source's audio has on its video.
    EXPECT_NEAR(
        Number(Probe(p, {"-select_streams", "v:0", "-show_entries", "stream=start_time"})),
        p == parts[0] ? Number(Probe(src_, {"-select_streams", "v:0", "-show_entries", "stream=start_time"})) : 0,
        1e-3);
    const size_t count = FrameHashes(p).size();
    const double video = CheckTimes(p, first, count);
    first += count;
    // Audio as long as the video, within one audio frame; the first and
    // the last part keep what the source's audio has before and after it.
    const double audio = AudioSeconds(p);
    audioTotal += audio;
    if (p != parts[0] && first != srcFrames) {
      EXPECT_NEAR(audio, video, kAacFrameSeconds + 0.002);
    }
    subtitleCues += Lines(Probe(p, {"-select_streams", "s", "-show_entries", "packet=pts"})).size();
    for (const std::string& end : Lines(Probe(p, {"-show_entries", "chapter=end_time"})))
      EXPECT_LE(Number(end), video + 1e-3);
  }
  EXPECT_NEAR(audioTotal, AudioSeconds(src_), 1e-3) << "audio lost or doubled";
  EXPECT_EQ(subtitleCues, Lines(Probe(src_, {"-select_streams", "s", "-show_entries", "packet=pts"})).size());

  Comparison c;
  CompareFrames(src_, parts, 0, srcFrames, c);
  std::printf("[ share ] %s: %zu segments, %zu of %zu frames re-encoded, PSNR worst %.1f dB, mean %.1f dB\n",
              GetParam().name, parts.size(), c.encoded, srcFrames, c.worstPsnr,
              c.encoded ? c.psnrSum / double(c.encoded) : 99.0);
  EXPECT_GT(c.copied, 2 * c.encoded) << "copied frames are the great majority";
}

// A clip holds the frames that start in [start, stop), from inside a GOP.
TEST_P(ContainerSplit, ClipStartsInsideAGopAtItsFrame) {
  const struct {
    const char* option;
    size_t first, count;
  } rows[] = {{"--editframe=62,102", 62, 40}, {"--edittime=1.3,2.9", 33, 40}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    ::unlink(Segment(0).c_str());
    const CommandResult r = RunCommand({CliPath(), src_, "--mode=vid", row.option});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Shape(Segment(0)), Shape(src_));
    EXPECT_EQ(Decode(Segment(0)).complaints, 0);
    Comparison c;
    CompareFrames(src_, {Segment(0)}, row.first, row.count, c);
    EXPECT_GT(c.encoded, 0u) << "the clip starts between keyframes";
    const double seconds = CheckTimes(Segment(0), row.first, row.count);
    EXPECT_NEAR(AudioSeconds(Segment(0)), seconds, kAacFrameSeconds + 0.002);
  }
}

// The size error of each segment but the last, in percent of the request;
// the segments are deleted.
std::vector<double> SizeErrors(const JobRecord& job, const std::string& src) {
  std::vector<double> errors;
  const double want = double(job.segmentSizeKB) * 1024;
  for (int n = 0; FileExists(BuildSegmentFileName(job, src, n)); ++n) {
    const std::string name = BuildSegmentFileName(job, src, n);
    if (FileExists(BuildSegmentFileName(job, src, n + 1)))
      errors.push_back(100.0 * (double(GetFileSize64(name).value) - want) / want);
    DeleteFile(name);
  }
  return errors;
}

TEST(ContainerSplitSize, TwoPassComesWithinFivePercent) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  WriteDefaultSettings();
  const std::string src = dir / "long.mkv";
  std::vector<std::string> args = H264Aac(false, false);
  std::replace(args.begin(), args.end(), std::string("6"), std::string("16"));
  ASSERT_TRUE(RunFfmpegStored(args, src));
  InstallLibraryLog();
  ScopedLibraryLog quiet(false);
  ScriptedFrontEnd ui;
  JobRecord job;
  job.ui = &ui;
  job.jobIsSplit = job.smartSplit = true;
  job.segmentSizeKB = uint32_t(GetFileSize64(src).value / 1024 / 4);
  ASSERT_TRUE(RunContainerSmartSplitJob(job, src).done()) << ui.Dump();
  const std::vector<double> one = SizeErrors(job, src);
  job.twoPass = true;
  ASSERT_TRUE(RunContainerSmartSplitJob(job, src).done()) << ui.Dump();
  const std::vector<double> two = SizeErrors(job, src);
  ExpectTwoPassWithin(one, two, -5.0, 1.0);
}

// A copy of the MP4 in with every stream, whose video shows turned by
// degrees (a display matrix, as phones write it).
bool CopyTurned(const std::string& in, const std::string& out, double degrees) {
  int err = 0;
  InputPtr ic = OpenMediaInput(in, &err);
  AVFormatContext* raw = nullptr;
  if (!ic || avformat_alloc_output_context2(&raw, nullptr, "mp4", out.c_str()) < 0) return false;
  OutputPtr oc(raw);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar) < 0) return false;
    st->time_base = ic->streams[i]->time_base;
    av_dict_copy(&st->metadata, ic->streams[i]->metadata, 0);
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    auto* matrix =
        reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    if (!matrix) return false;
    av_display_rotation_set(matrix, degrees);
  }
  if (avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc.get(), nullptr) < 0)
    return false;
  PacketPtr pkt = NewPacket();
  while (av_read_frame(ic.get(), pkt.get()) >= 0) {
    av_packet_rescale_ts(pkt.get(), ic->streams[pkt->stream_index]->time_base,
                         oc->streams[pkt->stream_index]->time_base);
    pkt->pos = -1;
    if (av_interleaved_write_frame(oc.get(), pkt.get()) < 0) return false;
  }
  return av_write_trailer(oc.get()) >= 0;
}

TEST(ContainerSplitRotation, EverySegmentShowsTurnedAsTheSource) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string plain = dir / "plain.mp4", src = dir / "turned.mp4";
  ASSERT_TRUE(RunFfmpegStored(H264Aac(false, false, true), plain));
  ASSERT_TRUE(CopyTurned(plain, src, 90));
  ::unlink(plain.c_str());
  auto rotation = [](const std::string& p) {
    return Lines(Probe(p, {"-select_streams", "v:0", "-show_entries", "stream_side_data=rotation"}));
  };
  ASSERT_EQ(rotation(src), std::vector<std::string>{"-90"});
  const CommandResult r =
      RunCommand({CliPath(), src, "--mode=vid", "--size=" + std::to_string(ReadFile(src).size() / 1024 / 3)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  int parts = 0;
  for (const std::string& name : ListDir(dir.path())) {
    if (name == "turned.mp4") continue;
    EXPECT_EQ(rotation(dir / name), std::vector<std::string>{"-90"}) << name;
    ++parts;
  }
  EXPECT_GE(parts, 3);
}

INSTANTIATE_TEST_SUITE_P(, ContainerSplit,
                         ::testing::Values(Source{"ffmpeg.mkv", true, false, false, false},
                                           Source{"ffmpeg.mp4", false, false, true, false},
                                           Source{"mkvmerge.mkv", true, true, false, false},
                                           Source{"hevc.mp4", false, false, false, true},
                                           Source{"hevc.mkv", true, false, false, true}),
                         [](const ::testing::TestParamInfo<Source>& i) { return TestNameOf(i.param.name); });

}  // namespace
}  // namespace tess::testing
