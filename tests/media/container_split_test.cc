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
#include <set>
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
#include "tests/media/container_checks.h"
#include "tests/media/two_pass_report.h"
#include "tests/support/fixture_store.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/writer_fixtures.h"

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
// and a keyframe every 12 frames (HEVC open GOPs: CRA pictures after the
// first, each with its leading pictures); AAC in French. vfr: from frame
// 75 on, frames last 60 ms. pcm: 16-bit PCM in place of AAC.
std::vector<std::string> H264Aac(bool subtitlesAndChapters, bool vfr, bool hevc = false, bool openGop = false,
                                 bool pcm = false) {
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
                       "keyint=12:min-keyint=12:scenecut=0:bframes=3:b-pyramid=1:open-gop=" +
                           std::string(openGop ? "1" : "0") + ":log-level=error"});
  else
    a.insert(a.end(), {"-c:v", "libx264", "-profile:v", "high", "-bf", "3", "-x264-params",
                       "b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0"});
  if (pcm)
    a.insert(a.end(), {"-c:a", "pcm_s16le"});
  else
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k"});
  a.insert(a.end(), {"-metadata:s:a", "language=fre"});
  return a;
}

// The same picture and sound through GStreamer: x264enc (High, a B-pyramid
// of three, a keyframe every 12 frames) and avenc_aac into muxer.
std::string GstH264Aac(const std::string& muxer) {
  return GstFromFfmpeg({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "6",
                        "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"},
                       "x264enc threads=1 key-int-max=12 bframes=3 b-adapt=false b-pyramid=true "
                       "option-string=scenecut=0:min-keyint=12 ! video/x-h264,profile=high ! h264parse ! queue ! mux. "
                       "audiotestsrc num-buffers=282 samplesperbuffer=1024 freq=440 ! "
                       "audio/x-raw,rate=48000,channels=1 ! avenc_aac ! aacparse ! queue ! " +
                           muxer + " name=mux");
}

// The container family, the streams' codecs and languages, the title, the
// video's display rotation.
std::string Shape(const std::string& path) {
  return Probe(path, {"-show_entries", "format=format_name:stream=codec_type,codec_name:stream_tags=language"}) +
         Probe(path, {"-show_entries", "format_tags=title"}) +
         Probe(path, {"-select_streams", "v:0", "-show_entries", "stream_side_data=rotation"});
}

std::vector<std::string> FrameHashes(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                                                   "passthrough", "-f", "framemd5", "-"})
                                           .out))
    if (line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  return out;
}

struct Source {
  const char* name;
  bool subtitles;
  bool mkvmerge;  // remuxed by mkvmerge from ffmpeg's MP4
  bool vfr;
  bool hevc;
  bool pcm = false;
  int degrees = 0;            // shown turned (an MP4 display matrix)
  const char* gst = nullptr;  // made by GStreamer with this muxer
  bool openGop = false;
  // A stream copy of ffmpeg's MP4 from inside a GOP: an edit list that
  // hides the frames before, and negative composition offsets.
  bool editList = false;
};

bool CopyTurned(const std::string& in, const std::string& out, double degrees);

class ContainerSplit : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const Source& s = GetParam();
    src_ = dir_ / s.name;
    std::string why;
    if (s.gst) {
      if (!HaveGstElements({"y4mdec", "x264enc", "h264parse", "audiotestsrc", "avenc_aac", "aacparse", s.gst}))
        GTEST_SKIP() << "GStreamer's " << s.gst << ", x264enc or avenc_aac is not installed";
      why = MakeByShell(GstH264Aac(s.gst), src_);
      ASSERT_EQ(why, "");
    } else if (s.degrees) {
      ASSERT_TRUE(RunFfmpegStored(H264Aac(false, s.vfr, s.hevc, false, s.pcm), dir_ / "plain.mp4", &why)) << why;
      ASSERT_TRUE(CopyTurned(dir_ / "plain.mp4", src_, s.degrees));
      ASSERT_NE(Probe(src_, {"-select_streams", "v:0", "-show_entries", "stream_side_data=rotation"}), "");
      ::unlink((dir_ / "plain.mp4").c_str());
    } else if (s.mkvmerge) {
      if (RunCommand({"mkvmerge", "--version"}).exitCode != 0) GTEST_SKIP() << "mkvmerge is not installed";
      ASSERT_TRUE(RunFfmpegStored(H264Aac(false, s.vfr, s.hevc, s.openGop), dir_ / "from.mp4", &why)) << why;
      const CommandResult r =
          RunCommand({"mkvmerge", "-q", "-o", src_, dir_ / "from.mp4", "--language", "0:eng", Subtitles()});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      ::unlink((dir_ / "from.mp4").c_str());
    } else if (s.editList) {
      ASSERT_TRUE(RunFfmpegStored(H264Aac(false, s.vfr, s.hevc, s.openGop), dir_ / "from.mp4", &why)) << why;
      const CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-ss", "1.3", "-i", dir_ / "from.mp4", "-map", "0",
                                          "-c", "copy", "-movflags", "+negative_cts_offsets", src_});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      ::unlink((dir_ / "from.mp4").c_str());
    } else {
      ASSERT_TRUE(RunFfmpegStored(H264Aac(s.subtitles, s.vfr, s.hevc, s.openGop, s.pcm), src_, &why)) << why;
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

  std::string Segment(int n) const { return SegmentPath(dir_, GetParam().name, n); }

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
  size_t first = 0;
  std::vector<double> cues;  // on the source's clock
  double audioTotal = 0, videoTotal = 0, lead = 0;
  for (const std::string& p : parts) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Shape(p), shape);
    const DecodeResult d = Decode(p);
    EXPECT_EQ(d.complaints, 0) << d.text;
    // The first part keeps the lead the source's audio has on its video;
    // in every other the first frame shows at 0, whatever edit list and
    // composition offsets the muxer chose.
    const double start =
        p == parts[0] ? Number(Probe(src_, {"-select_streams", "v:0", "-show_entries", "stream=start_time"})) : 0;
    EXPECT_NEAR(Number(Probe(p, {"-select_streams", "v:0", "-show_entries", "stream=start_time"})), start, 1e-3);
    EXPECT_NEAR(Number(Probe(p, {"-select_streams", "v:0", "-show_frames", "-read_intervals", "%+#1", "-show_entries",
                                 "frame=pts_time"})),
                start, 1e-3);
    const size_t count = FrameHashes(p).size();
    const double video = CheckTimes(p, first, count);
    // Later parts start their clock at their first frame.
    const double shift = p == parts[0] || first >= source_.size() ? 0 : source_[first];
    for (const std::string& pts : Lines(Probe(p, {"-select_streams", "s", "-show_entries", "packet=pts_time"})))
      cues.push_back(Number(pts) + shift);
    first += count;
    // Audio as long as the video, within one audio frame; the first and
    // the last part keep what the source's audio has before and after it.
    const double audio = AudioSeconds(p);
    audioTotal += audio;
    videoTotal += video;
    if (p == parts[0]) lead = audio - video;
    if (p != parts[0] && first != srcFrames) {
      EXPECT_NEAR(audio, video, kAacFrameSeconds + 0.002);
      // In sync at the join after it: no drift adds up.
      EXPECT_NEAR(audioTotal - videoTotal, lead, kAacFrameSeconds + 0.002);
    }
    for (const std::string& end : Lines(Probe(p, {"-show_entries", "chapter=end_time"})))
      EXPECT_LE(Number(end), video + 1e-3);
  }
  EXPECT_NEAR(audioTotal, AudioSeconds(src_), 1e-3) << "audio lost or doubled";
  const std::vector<std::string> srcCues =
      Lines(Probe(src_, {"-select_streams", "s", "-show_entries", "packet=pts_time"}));
  ASSERT_EQ(cues.size(), srcCues.size()) << "subtitles lost or doubled";
  for (size_t i = 0; i < cues.size(); ++i) EXPECT_NEAR(cues[i], Number(srcCues[i]), 0.0015) << "cue " << i;

  Comparison c;
  CompareFrames(src_, parts, 0, srcFrames, kWidth, kHeight, c);
  ReportShare(GetParam().name, parts.size(), c);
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
    CompareFrames(src_, {Segment(0)}, row.first, row.count, kWidth, kHeight, c);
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
  IsolatedHome home;
  WriteDefaultSettings();
  InstallLibraryLog();
  ScopedLibraryLog quiet(false);
  const struct {
    const char* name;
    bool hevc;
  } rows[] = {{"long.mkv", false}, {"long.mp4", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string src = dir / row.name;
    std::vector<std::string> args = H264Aac(false, false, row.hevc);
    std::replace(args.begin(), args.end(), std::string("6"), std::string("16"));
    ASSERT_TRUE(RunFfmpegStored(args, src));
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
    std::printf("[ two-pass ] %s (%s):\n", row.name, row.hevc ? "HEVC" : "H.264");
    ExpectTwoPassWithin(one, two, -5.0, 1.0);
  }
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

// The segments of a split into at least three, after their checks: the
// source's container, complaint-free, the source's frames in order.
std::vector<std::string> SplitInThree(const std::string& src, const std::string& ext) {
  const CommandResult r =
      RunCommand({CliPath(), src, "--mode=vid", "--size=" + std::to_string(ReadFile(src).size() / 1024 / 3 - 2)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> parts;
  const std::string stem = src.substr(0, src.rfind('.'));
  for (;;) {
    char num[8];
    std::snprintf(num, sizeof num, "_%04zu", parts.size());
    std::string name = stem;
    name.append(num).append(ext);
    if (!PathExists(name)) break;
    parts.push_back(std::move(name));
  }
  EXPECT_GE(parts.size(), 3u);
  for (const std::string& p : parts) EXPECT_EQ(Decode(p).complaints, 0) << p;
  Comparison c;
  CompareFrames(src, parts, 0, FrameHashes(src).size(), kWidth, kHeight, c);
  EXPECT_GT(c.encoded, 0u);
  return parts;
}

// The SEI payload types each key frame's packet carries, in the order of
// the packets.
std::vector<std::set<int>> KeySeiPayloads(const std::string& path) {
  const CommandResult r = RunCommand({"ffmpeg", "-v", "trace", "-i", path, "-map", "0:v:0", "-c", "copy", "-bsf:v",
                                      "trace_headers", "-f", "null", "-"});
  std::vector<std::set<int>> out;
  bool key = false;
  for (const std::string& line : Lines(r.err)) {
    if (line.find("trace_headers") == std::string::npos) continue;
    if (line.find("] Packet: ") != std::string::npos || line.find("] Extradata") != std::string::npos) {
      key = line.find("key frame") != std::string::npos;
      if (key) out.emplace_back();
    } else if (key && line.find("last_payload_type_byte") != std::string::npos) {
      out.back().insert(std::atoi(line.substr(line.rfind('=') + 1).c_str()));
    }
  }
  return out;
}

// A video stream's look: colour properties and side data (fractions as
// numbers, a Matroska float's rounding allowed).
std::vector<std::pair<std::string, double>> Look(const std::string& path) {
  std::vector<std::pair<std::string, double>> out;
  std::string text = Probe(path, {"-select_streams", "v:0", "-show_entries",
                                  "stream=color_range,color_space,color_transfer,color_primaries,field_order:"
                                  "stream_side_data"});
  for (char& c : text)
    if (c == ',' || c == '\n') c = '|';
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, '|');) {
    const size_t slash = item.find('/');
    const double den = slash == std::string::npos ? 1 : Number(item.substr(slash + 1));
    const bool number = !item.empty() && (std::isdigit(static_cast<unsigned char>(item[0])) != 0);
    out.emplace_back(number ? "" : item, number ? Number(item) / den : 0);
  }
  return out;
}

void ExpectSameLook(const std::string& part, const std::string& src) {
  const auto want = Look(src), got = Look(part);
  ASSERT_EQ(got.size(), want.size()) << part;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << part;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-6 * std::max(1.0, want[i].second)) << part << " " << i;
  }
}

// HEVC Main 10 in BT.2020 with PQ and HDR10 mastering data: in the
// bitstream (ffmpeg's MP4) or in the container too (mkvmerge's Matroska,
// and an MP4 copy of it).
// Every segment keeps the colour and side data, and every key frame, the
// re-encoded ones too, carries the mastering display and content light
// SEI messages.
TEST(ContainerSplitLook, HdrAndColourStayOnEverySegment) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string mp4 = dir / "hdr.mp4", mkv = dir / "hdr.mkv";
  const std::string x265 =
      "keyint=12:min-keyint=12:scenecut=0:bframes=3:log-level=error:master-display=G(13250,34500)B(7500,3000)"
      "R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400";
  std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                   "-t",     "4"};
  args.insert(args.end(), {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-tag:v", "hvc1", "-color_range", "tv"});
  args.insert(args.end(), {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  args.insert(args.end(), {"-x265-params", x265});
  ASSERT_TRUE(RunFfmpegStored(args, mp4));
  std::vector<std::string> sources = {mp4};
  if (RunCommand({"mkvmerge", "--version"}).exitCode == 0) {
    const CommandResult r =
        RunCommand({"mkvmerge", "-q", "-o", mkv, "--max-content-light", "0:1000", "--max-frame-light", "0:400",
                    "--chromaticity-coordinates", "0:0.68,0.32,0.265,0.69,0.15,0.06", "--white-colour-coordinates",
                    "0:0.3127,0.329", "--max-luminance", "0:1000", "--min-luminance", "0:0.0001", mp4});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    sources.push_back(mkv);
    // MP4 with the mastering data in its sample description too.
    const std::string boxed = dir / "boxed.mp4";
    ASSERT_EQ(RunCommand({"ffmpeg", "-v", "error", "-i", mkv, "-c", "copy", "-tag:v", "hvc1", boxed}).exitCode, 0);
    sources.push_back(boxed);
  }
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    const std::vector<std::set<int>> srcSei = KeySeiPayloads(src);
    ASSERT_FALSE(srcSei.empty());
    ASSERT_TRUE(srcSei[0].count(137) && srcSei[0].count(144)) << "the source's key frames carry HDR10 SEI";
    for (const std::string& p : SplitInThree(src, src.substr(src.rfind('.')))) {
      ExpectSameLook(p, src);
      const std::vector<std::set<int>> sei = KeySeiPayloads(p);
      for (size_t k = 0; k < sei.size(); ++k)
        EXPECT_TRUE(sei[k].count(137) && sei[k].count(144)) << p << " key frame " << k;
    }
  }
}

// Interlaced H.264, top field first, full range BT.709: the re-encoded
// frames are coded as fields in the same order, so every frame of every
// segment shows as the source's do; colour, title, creation time and
// language stay.
TEST(ContainerSplitLook, InterlacedH264KeepsItsFieldOrderAndTags) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "fields.mp4";
  std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"};
  args.insert(args.end(), {"-t", "4", "-vf", "setfield=tff", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "2"});
  args.insert(args.end(), {"-flags", "+ildct+ilme", "-x264-params", "keyint=12:min-keyint=12:scenecut=0"});
  args.insert(args.end(), {"-metadata", "title=Fields", "-metadata", "creation_time=2024-05-06T07:08:09Z"});
  args.insert(args.end(), {"-metadata:s:v", "language=ger", "-color_range", "pc", "-color_primaries", "bt709"});
  args.insert(args.end(), {"-color_trc", "bt709", "-colorspace", "bt709"});
  ASSERT_TRUE(RunFfmpegStored(args, src));
  auto fields = [](const std::string& p) {
    return Lines(Probe(p, {"-select_streams", "v:0", "-show_entries", "frame=interlaced_frame,top_field_first"}));
  };
  auto tags = [](const std::string& p) {
    return Probe(p, {"-show_entries", "format_tags=title,creation_time:stream_tags=language"});
  };
  const std::vector<std::string> srcFields = fields(src);
  ASSERT_FALSE(srcFields.empty());
  ASSERT_EQ(srcFields[0].substr(0, 2), "1,") << "the source is interlaced";
  for (const std::string& p : SplitInThree(src, ".mp4")) {
    ExpectSameLook(p, src);
    EXPECT_EQ(tags(p), tags(src)) << p;
    for (const std::string& f : fields(p)) EXPECT_EQ(f.substr(0, 3), srcFields[0].substr(0, 3)) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ContainerSplit,
    ::testing::Values(Source{"ffmpeg.mkv", true, false, false, false}, Source{"ffmpeg.mp4", false, false, true, false},
                      Source{"mkvmerge.mkv", true, true, false, false}, Source{"hevc.mp4", false, false, false, true},
                      Source{"hevc.mkv", true, false, false, true}, Source{"pcm.mov", false, false, false, false, true},
                      Source{"turned.mp4", false, false, false, true, false, 90},
                      Source{"mp4mux.mp4", false, false, false, false, false, 0, "mp4mux"},
                      Source{"matroskamux.mkv", false, false, false, false, false, 0, "matroskamux"},
                      Source{"open.mp4", false, false, false, true, false, 0, nullptr, true},
                      Source{"open.mkv", true, true, false, true, false, 0, nullptr, true},
                      Source{"edit.mp4", false, false, false, false, false, 0, nullptr, false, true}),
    [](const ::testing::TestParamInfo<Source>& i) { return TestNameOf(i.param.name); });

}  // namespace
}  // namespace tess::testing
