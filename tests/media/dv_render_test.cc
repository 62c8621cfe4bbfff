// DV-AVI segments: frames copied bit-exact, audio unchanged, the output
// type as the source type and the two DV-AVI options decide, and Type-1
// files of any size through our own writer.

#include "media/dv_render.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/log.h"
#include "job/options.h"
#include "media/avi_smart_splitter.h"
#include "media/dv_avi.h"
#include "media/dv_riff_writer.h"
#include "media/dv_steps.h"
#include "media/media_probe.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "tests/media/dv_fixture.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

#define REQUIRE_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed"

const char* const kCodecLine = "Video Compression Codec FOURCC Identifier:  DVSD  ";
const char* const kMuxWarning =
    "WARNING:\n\nUnable to add DV Mux Filter to the SmartRecompression graph. \nThe file segments will be created as "
    "Type-2 DV-AVI format files.";

struct Job {
  Job(bool force1 = false, bool force2 = false) {
    job.ui = &ui;
    job.ForceToType1DVAVI_Format.value = force1;
    job.ForceToType2DVAVI_Format.value = force2;
  }
  ScriptedFrontEnd ui;
  JobRecord job;
};

struct Source {
  DvSource spec;
  std::string path;
  double fps;
  std::vector<std::string> frames;
  std::vector<std::string> audio;  // per stream
  double duration() const { return double(frames.size()) / fps; }
};

Source Make(const DvSource& s, const TempDir& dir) {
  Source src{s, dir / (std::string(s.name) + ".avi"), s.pal ? 25.0 : 30000.0 / 1001.0, {}, {}};
  std::string why;
  EXPECT_TRUE(MakeDvFixture(s, src.path, &why)) << why;
  src.frames = FrameMd5s(src.path);
  for (int i = 0; i < AudioStreamCount(src.path); ++i) src.audio.push_back(AudioSamples(src.path, i));
  return src;
}

bool RenderRange(Job& j, const Source& s, const std::string& out, int n, double start, double stop, bool edit = false) {
  DvRenderRequest r;
  r.sourcePath = s.path;
  r.segmentPath = out;
  r.codecLine = kCodecLine;
  r.segmentNumber = n;
  r.start = start;
  r.stop = stop;
  r.edit = edit;
  r.type1DvAvi = s.spec.type1;
  r.duration = s.duration();
  r.fileSizeKB = 1000;
  return Render_DV_Segment(j.job, r);
}

// Renders the source in three consecutive segments, as a split would;
// empty when one fails.
std::vector<std::string> RenderThirds(Job& j, const Source& s, const TempDir& dir, const std::string& prefix) {
  std::vector<std::string> segs;
  const double d = s.duration();
  for (int k = 0; k < 3; ++k) {
    segs.push_back(dir / (prefix + std::to_string(k) + ".avi"));
    if (!RenderRange(j, s, segs.back(), k, d * k / 3, k == 2 ? d : d * (k + 1) / 3)) return {};
  }
  return segs;
}

// Checks a set of consecutive segments against the source's frames
// [firstFrame, firstFrame + their count) and, when audioExact, its audio.
void ExpectSegmentsMatch(const Source& s, const std::vector<std::string>& segs, size_t firstFrame, bool wholeSource,
                         const std::string& type, bool audioExact = true) {
  std::vector<std::string> frames;
  std::vector<std::string> audio(s.audio.size());
  for (const std::string& seg : segs) {
    DecodeResult d = Decode(seg);
    EXPECT_EQ(d.exitCode, 0) << seg;
    EXPECT_EQ(d.complaints, 0) << seg << ": " << d.text;
    EXPECT_EQ(FirstStreamType(seg), type) << seg;
    std::vector<std::string> f = FrameMd5s(seg);
    frames.insert(frames.end(), f.begin(), f.end());
    ASSERT_EQ(AudioStreamCount(seg), int(s.audio.size())) << seg;
    for (size_t i = 0; i < s.audio.size(); ++i) audio[i] += AudioSamples(seg, int(i));
  }
  ASSERT_LE(firstFrame + frames.size(), s.frames.size());
  EXPECT_TRUE(std::equal(frames.begin(), frames.end(), s.frames.begin() + long(firstFrame)))
      << s.spec.name << ": the segments' frames differ from the source's";
  if (wholeSource) {
    EXPECT_EQ(frames.size(), s.frames.size()) << s.spec.name;
  }
  if (!audioExact) return;
  for (size_t i = 0; i < s.audio.size(); ++i) {
    if (wholeSource) {
      EXPECT_TRUE(audio[i] == s.audio[i]) << s.spec.name << ": audio stream " << i << " differs (" << audio[i].size()
                                          << " bytes against " << s.audio[i].size() << ")";
    } else {
      EXPECT_NE(s.audio[i].find(audio[i]), std::string::npos)
          << s.spec.name << ": the edit's audio is not the source's";
    }
  }
}

const DvSource kSources[] = {
    {"pal48", true, 48000, 1, false},      {"ntsc48", false, 48000, 1, false},
    {"pal32", true, 32000, 1, false},      {"pal_two_audio", true, 48000, 2, false},
    {"pal_silent", true, 0, 0, false},     {"pal_type1", true, 48000, 1, true},
    {"ntsc_type1", false, 48000, 1, true}, {"pal_s24", true, 48000, 1, false, 1.6, "pcm_s24le"},
};

// Each source split into three consecutive segments and one edit, with the
// options clear: the output keeps the source's type.
TEST(DvRender, SegmentsAndEditCopyFramesAndAudio) {
  REQUIRE_FFMPEG();
  for (const DvSource& spec : kSources) {
    SCOPED_TRACE(spec.name);
    TempDir dir;
    Source s = Make(spec, dir);
    ASSERT_GE(s.frames.size(), 40u);
    ScriptedFrontEnd probeUi;
    EXPECT_EQ(ReadDvAviType(probeUi, s.path), spec.type1 ? 1 : 2);
    Job j;
    std::vector<std::string> segs = RenderThirds(j, s, dir, "seg");
    ASSERT_EQ(segs.size(), 3u) << j.ui.Dump();
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
    ExpectSegmentsMatch(s, segs, 0, true, spec.type1 ? "iavs" : "vids");
    for (const std::string& seg : segs) DeleteFile(seg);

    // An edit from 0.5 s, not on a frame boundary at 29.97, for 1 s.
    const std::string clip = dir / "clip.avi";
    ASSERT_TRUE(RenderRange(j, s, clip, 0, 0.5, 1.5, true)) << j.ui.Dump();
    const size_t first = size_t(std::ceil(0.5 * s.fps - 1e-6));
    EXPECT_EQ(FrameMd5s(clip).size(), size_t(std::ceil(1.5 * s.fps - 1e-6)) - first);
    ExpectSegmentsMatch(s, {clip}, first, false, spec.type1 ? "iavs" : "vids");
  }
}

// The output type of each source type under the four option combinations.
struct OptionRow {
  bool sourceType1, force1, force2;
  const char* type;  // first stream header's type code
  std::string Name() const {
    return std::string(sourceType1 ? "Type-1" : "Type-2") + " force1=" + std::to_string(force1) +
           " force2=" + std::to_string(force2);
  }
};
const OptionRow kOptionRows[] = {
    {true, false, false, "iavs"},  {true, true, false, "iavs"},  {true, false, true, "vids"},
    {true, true, true, "vids"},    {false, true, false, "iavs"}, {false, true, true, "iavs"},
    {false, false, false, "vids"}, {false, false, true, "vids"},
};

// The four option combinations on a Type-1 and a Type-2 source (both set
// cannot arise from the options page, but the store may hold it).
TEST(DvRender, OutputTypeFollowsSourceAndOptions) {
  REQUIRE_FFMPEG();
  TempDir dir;
  Source t1 = Make({"t1", true, 48000, 1, true, 1.2}, dir);
  Source t2 = Make({"t2", true, 48000, 1, false, 1.2}, dir);
  for (const OptionRow& row : kOptionRows) {
    SCOPED_TRACE(row.Name());
    EXPECT_EQ(DvMuxRequired(row.sourceType1, row.force1, row.force2), std::string(row.type) == "iavs");
    const Source& s = row.sourceType1 ? t1 : t2;
    Job j(row.force1, row.force2);
    std::vector<std::string> segs = RenderThirds(j, s, dir, "o");
    ASSERT_EQ(segs.size(), 3u) << j.ui.Dump();
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
    ExpectSegmentsMatch(s, segs, 0, true, row.type);
  }
}

// Audio the DV multiplexer cannot take (two stereo streams in a 25 Mbit/s
// frame): the warning for every segment, and each segment made as Type-2
// with both streams.
TEST(DvRender, UnmultiplexableAudioGivesTheWarningAndType2) {
  REQUIRE_FFMPEG();
  IsolatedHome home;
  TempDir dir;
  Source s = Make({"two", true, 48000, 2, false, 1.2}, dir);
  Job j(true, false);
  j.job.logEnabled = true;
  std::vector<std::string> segs = RenderThirds(j, s, dir, "w");
  ASSERT_EQ(segs.size(), 3u) << j.ui.Dump();
  // The first segment's log lines (the warning's result code is the
  // library's own, so only its label is compared).
  std::vector<std::string> lines;
  {
    std::string text;
    for (uint8_t c : ReadFile(LogPath())) text += char(c);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
  }
  const std::string warnLabel =
      "AVI_SmartSplit:  WARNING: Unable to add DV Mux Filter to the SmartRecompression graph [HRESULT]";
  const std::vector<std::string> want = {
      FormatLogLine("Render_DV_Segment:  Adding Audio Group Number", 0),
      FormatLogLine("Render_DV_Segment:  Adding Audio Group Number", 1),
      FormatLogLine("Type-1 DV-AVI Flag [bool]", 0),
      FormatLogLine("DV-AVIOptions: Force Output to Type-1 Format [BOOL]", 1),
      FormatLogLine("DV-AVIOptions: Force Output to Type-2 Format [BOOL]", 0),
      FormatLogLine("Render_DV_Segment:  b_DVMUX_reqd [bool]", 1),
      warnLabel,
      "** Render Streams...",
      "Render_DV_Segment:  Rendering Video Group ...",
      FormatLogLine("Render_DV_Segment:  Rendering Audio Group Number", 0),
      FormatLogLine("Render_DV_Segment:  Rendering Audio Group Number", 1),
      "** Create Graph Interfaces...",
      FormatLogLine("SPLIT COMPLETE FOR SEGMENT NUMBER", 0),
  };
  ASSERT_GE(lines.size(), want.size() * 3);
  lines.resize(want.size());
  ASSERT_EQ(lines[6].compare(0, warnLabel.size(), warnLabel), 0) << lines[6];
  EXPECT_LT(std::stoll(lines[6].substr(warnLabel.size() + 3)), 0);
  lines[6] = warnLabel;
  EXPECT_EQ(lines, want);
  std::vector<std::string> shown = j.ui.messages();
  ASSERT_EQ(shown.size(), 3u) << j.ui.Dump();
  for (const std::string& m : shown) EXPECT_EQ(m, kMuxWarning);
  EXPECT_EQ(j.ui.shown()[0].icon, Icon::Error);
  ExpectSegmentsMatch(s, segs, 0, true, "vids");
}

// A Type-2 NTSC source made Type-1, cut where DV's five-frame sample
// pattern is mid-cycle: the frames are exact and the segments share out the
// source's audio exactly, the last frames filled up with silence where the
// source's sound ends before its pictures.
TEST(DvRender, NtscType2ToType1SharesOutTheAudioExactly) {
  REQUIRE_FFMPEG();
  TempDir dir;
  Source s = Make({"ntsc", false, 48000, 1, false, 1.2}, dir);
  Job j(true, false);
  std::vector<std::string> segs = RenderThirds(j, s, dir, "n");
  ASSERT_EQ(segs.size(), 3u) << j.ui.Dump();
  ExpectSegmentsMatch(s, segs, 0, true, "iavs", false);
  std::string audio;
  for (const std::string& seg : segs) audio += AudioSamples(seg, 0);
  ASSERT_GE(audio.size(), s.audio[0].size());
  EXPECT_TRUE(audio.compare(0, s.audio[0].size(), s.audio[0]) == 0) << "the segments' audio differs from the source's";
  EXPECT_LT(audio.size() - s.audio[0].size(), 4u * 1602);
  EXPECT_EQ(audio.find_first_not_of('\0', s.audio[0].size()), std::string::npos);
}

// Compressed audio moves by whole packets, each into the segment where it
// starts: none lost or doubled.
TEST(DvRender, CompressedAudioIsCopiedByPacket) {
  REQUIRE_FFMPEG();
  TempDir dir;
  Source s = Make({"mp3", true, 48000, 1, false, 1.2, "libmp3lame"}, dir);
  Job j(true, false);  // the multiplexer takes PCM only: Type-2 after the warning
  std::vector<std::string> segs = RenderThirds(j, s, dir, "m");
  ASSERT_EQ(segs.size(), 3u) << j.ui.Dump();
  int packets = 0;
  for (const std::string& seg : segs) {
    EXPECT_EQ(FirstStreamType(seg), "vids");
    EXPECT_GT(AudioPacketCount(seg, 0), 0);
    packets += AudioPacketCount(seg, 0);
  }
  EXPECT_EQ(j.ui.messages(), std::vector<std::string>(3, kMuxWarning));
  EXPECT_EQ(packets, AudioPacketCount(s.path, 0));
  std::vector<std::string> frames;
  for (const std::string& seg : segs) {
    std::vector<std::string> f = FrameMd5s(seg);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  EXPECT_EQ(frames, s.frames);
}

TEST(DvRender, FailureAndAbortLeaveNoFile) {
  REQUIRE_FFMPEG();
  TempDir dir;
  Source s = Make({"f", true, 48000, 1, false, 1.2}, dir);
  {
    Job j;
    Source missing = s;
    missing.path = dir / "missing.avi";
    EXPECT_FALSE(RenderRange(j, missing, dir / "out.avi", 0, 0, 1));
    EXPECT_TRUE(j.ui.ShowedMessage(
        std::string("ERROR:\n\nUnable to establish RenderEngine FrontEnd.\nVideo File Smart Split option can not be "
                    "used.\n\n") +
        kCodecLine))
        << j.ui.Dump();
    EXPECT_FALSE(PathExists(dir / "out.avi"));
  }
  for (bool type1Out : {false, true}) {
    Job j(type1Out, false);
    j.ui.onProgress = [&](const ProgressState&) { j.job.abortEvent.Set(); };
    EXPECT_FALSE(RenderRange(j, s, dir / "out.avi", 0, 0, s.duration()));
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
    EXPECT_FALSE(PathExists(dir / "out.avi"));
  }
  {
    // A range past the last frame gives nothing to write.
    Job j;
    EXPECT_FALSE(RenderRange(j, s, dir / "out.avi", 0, s.duration() + 5, s.duration() + 6));
    EXPECT_EQ(j.ui.messages().size(), 1u);
    EXPECT_FALSE(PathExists(dir / "out.avi"));
  }
}

// The OpenDML form with a small RIFF limit: a short file in many RIFFs
// opens with every frame.
TEST(DvType1Writer, ExtendedRiffsKeepEveryFrame) {
  REQUIRE_FFMPEG();
  TempDir dir;
  std::vector<std::string> a = DvInputArgs({"x", true, 48000, 1, false, 1.2});
  a.insert(a.end(), {"-f", "dv", dir / "x.dv"});
  ASSERT_EQ(RunCommand(a).exitCode, 0);
  auto frames = DvFrames(ReadFile(dir / "x.dv"));
  ASSERT_EQ(frames.size(), 30u);
  ASSERT_TRUE(WriteType1(dir / "x.avi", frames, true, nullptr, 1 << 20));
  std::vector<uint8_t> bytes = ReadFile(dir / "x.avi");
  const std::string text(bytes.begin(), bytes.end());
  size_t avix = 0;
  for (size_t at = text.find("AVIX"); at != std::string::npos; at = text.find("AVIX", at + 1)) ++avix;
  EXPECT_GE(avix, 4u);
  EXPECT_EQ(FrameMd5s(dir / "x.avi"), FrameMd5s(dir / "x.dv"));
  EXPECT_EQ(AudioSamples(dir / "x.avi", 0), AudioSamples(dir / "x.dv", 0));
  DecodeResult d = Decode(dir / "x.avi");
  EXPECT_EQ(d.complaints, 0) << d.text;
}

// A Type-1 segment past 1 GiB: five minutes of one PAL frame repeated.
// Writes about 2.2 GB (about 9 s on two cores); skipped when less than
// 3 GiB are free, or with TESS_LONG_TESTS=0.
TEST(DvType1Writer, SegmentOverOneGibOpensAndDecodesToTheEnd) {
  REQUIRE_FFMPEG();
  const char* on = std::getenv("TESS_LONG_TESTS");
  if (on && std::string(on) == "0") GTEST_SKIP() << "TESS_LONG_TESTS=0";
  TempDir dir;
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  if (uint64_t(fs.f_bavail) * fs.f_frsize < (uint64_t(3) << 30)) GTEST_SKIP() << "less than 3 GiB free";
  std::vector<std::string> a = DvInputArgs({"l", true, 48000, 1, false, 0.2});
  a.insert(a.end(), {"-f", "dv", dir / "l.dv"});
  ASSERT_EQ(RunCommand(a).exitCode, 0);
  auto frames = DvFrames(ReadFile(dir / "l.dv"));
  ASSERT_EQ(frames.size(), 5u);
  const int repeat = 1520;  // 7600 frames, 1.09 GB
  ASSERT_TRUE(WriteType1(dir / "long.avi", frames, true, nullptr, CType1AviWriter::kRiffLimit, repeat));
  Source s{{"long", true, 48000, 1, true}, dir / "long.avi", 25.0, {}, {}};
  s.frames.resize(size_t(repeat) * frames.size());
  Job j;
  ASSERT_TRUE(RenderRange(j, s, dir / "seg.avi", 0, 0, s.duration())) << j.ui.Dump();
  DeleteFile(dir / "long.avi");
  EXPECT_GT(std::filesystem::file_size(dir / "seg.avi"), uintmax_t(1) << 30);
  CommandResult c = RunCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames", "-of", "csv=p=0", dir / "seg.avi"});
  EXPECT_EQ(c.out, std::to_string(s.frames.size()) + "\n") << c.err;
  EXPECT_EQ(c.err, "");
}

// The AVI driver on DV sources: the job's segments go through the DV render.
struct DvDriverJob {
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  DvDriverJob(bool force1, bool force2) {
    WriteDefaultSettings();
    job.ui = &ui;
    job.jobIsSplit = job.smartSplit = job.rawMode = true;
    job.ForceToType1DVAVI_Format.value = force1;
    job.ForceToType2DVAVI_Format.value = force2;
  }
  std::vector<std::string> Segments(const std::string& src) const {
    std::vector<std::string> segs;
    while (PathExists(BuildSegmentFileName(job, src, int(segs.size()))))
      segs.push_back(BuildSegmentFileName(job, src, int(segs.size())));
    return segs;
  }
};

// A split into three or more segments and an edit of a Type-1 and a Type-2
// source, for each of the four option combinations: frames and audio are
// the source's, and the output type is the one the options give.
TEST(DvDriver, SplitAndEditFollowTheOptions) {
  REQUIRE_FFMPEG();
  TempDir dir;
  Source t1 = Make({"t1", true, 48000, 1, true, 1.2}, dir);
  Source t2 = Make({"t2", true, 48000, 1, false, 1.2}, dir);
  for (const OptionRow& row : kOptionRows) {
    SCOPED_TRACE(row.Name());
    const Source& s = row.sourceType1 ? t1 : t2;
    DvDriverJob j(row.force1, row.force2);
    j.job.segmentSizeKB = uint32_t(GetFileSize64(s.path).value / 1024 / 3 - 8);
    Outcome o = RunAviSmartSplitJob(j.job, s.path);
    ASSERT_TRUE(o.done()) << j.ui.Dump();
    std::vector<std::string> segs = j.Segments(s.path);
    EXPECT_EQ(o.segmentsCreated, int(segs.size()));
    EXPECT_GE(segs.size(), 3u);
    EXPECT_TRUE(j.ui.messages().empty()) << j.ui.Dump();
    ExpectSegmentsMatch(s, segs, 0, true, row.type);
    for (const std::string& seg : segs) DeleteFile(seg);

    j.job.editMode = true;
    j.job.clipStart = 0.2;
    j.job.clipStop = 0.8;
    o = RunAviSmartSplitJob(j.job, s.path);
    ASSERT_TRUE(o.done()) << j.ui.Dump();
    segs = j.Segments(s.path);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(FrameMd5s(segs[0]).size(), 15u);
    ExpectSegmentsMatch(s, segs, 5, false, row.type);
    DeleteFile(segs[0]);
  }
}

// A logged split of a Type-1 file whose DVINFO declares 32 kHz over frames
// of 48 kHz: the analysis corrects the rate with its lines, and segment 0
// logs the source's types and the encoders; a file that agrees logs no
// correction.
TEST(DvDriver, LoggedSplitCorrectsTheDeclaredRate) {
  REQUIRE_FFMPEG();
  for (bool lying : {true, false}) {
    SCOPED_TRACE(lying ? "lying DVINFO" : "agreeing");
    TempDir dir;
    const DvSource spec{"t1", true, 48000, 1, true, 1.2};
    std::vector<std::string> a = DvInputArgs(spec);
    a.insert(a.end(), {"-f", "dv", dir / "in.dv"});
    ASSERT_EQ(RunCommand(a).exitCode, 0);
    auto frames = DvFrames(ReadFile(dir / "in.dv"));
    ASSERT_FALSE(frames.empty());
    DVINFO info = ParseDvFrame(frames[0].data(), frames[0].size())->info;
    if (lying) info.dwDVAAuxSrc = (info.dwDVAAuxSrc & ~(7u << 27)) | (2u << 27);  // SMP 32 kHz
    const std::string src = dir / "in.avi";
    ASSERT_TRUE(WriteType1(src, frames, true, &info));

    DvDriverJob j(false, false);
    j.job.logEnabled = j.job.logRequested = true;
    j.job.segmentSizeKB = uint32_t(GetFileSize64(src).value / 1024 / 3 - 8);
    Outcome o = RunAviSmartSplitJob(j.job, src);
    ASSERT_TRUE(o.done()) << j.ui.Dump();
    std::string log;
    for (uint8_t c : ReadFile(LogPath())) log += char(c);
    const std::string correction =
        "** WARNING:  Audio Stream information differs from IMediaDet values...\n" +
        FormatLogLine("ValidateDV_AudioSampleRate:  IMediaDet - WAVEFORMATEX->nSamplesPerSec", 32000) + "\n" +
        FormatLogLine("ValidateDV_AudioSampleRate:  Modified - WAVEFORMATEX->nSamplesPerSec", 48000) + "\n" +
        FormatLogLine("ValidateDV_AudioSampleRate:  IMediaDet - WAVEFORMATEX->nAvgBytesPerSec", 128000) + "\n" +
        FormatLogLine("ValidateDV_AudioSampleRate:  Modified - WAVEFORMATEX->nAvgBytesPerSec", 192000) + "\n";
    EXPECT_EQ(log.find(correction) != std::string::npos, lying) << log;
    EXPECT_EQ(log.find("ValidateDV_AudioSampleRate"),
              lying ? log.find(correction) + correction.find("Valid") : std::string::npos);
    // The types and encoders once, for segment 0, the audio at the real rate.
    const size_t video = log.find("** Source Video Compression Parameters...");
    const size_t audio = log.find("** Source Audio Compression Parameters...");
    ASSERT_NE(video, std::string::npos) << log;
    ASSERT_NE(audio, std::string::npos) << log;
    EXPECT_EQ(log.find("** Source Video Compression Parameters...", video + 1), std::string::npos);
    EXPECT_LT(video, log.find("** Video Compressor Enumeration..."));
    EXPECT_LT(log.find("** Video Compressor Enumeration..."), audio);
    EXPECT_NE(log.find(FormatLogLine("WAVEFORMATEX - nSamplesPerSec", 48000), audio), std::string::npos);
    EXPECT_NE(log.find("Enum_Filter:  ", audio), std::string::npos);
    EXPECT_LT(audio, log.find("Render_DV_Segment:  b_DVMUX_reqd [bool]"));
    EXPECT_NE(log.find(FormatLogLine("SmartSplitAVIFile:  Type-1 DV-AVI [bool]", 1)), std::string::npos);
    ExpectSegmentsMatch(Source{spec, src, 25.0, FrameMd5s(src), {AudioSamples(src, 0)}}, j.Segments(src), 0, true,
                        "iavs");
  }
}

// The type read failing for want of memory ends the job as fatal, before
// anything is written.
TEST(DvDriver, FatalTypeReadEndsTheJob) {
  REQUIRE_FFMPEG();
  TempDir dir;
  Source s = Make({"f", true, 48000, 1, false, 1.2}, dir);
  struct FatalTypeRead : DvCodeSteps {
    int ReadType(JobRecord&, const std::string&) const override { return kDvAviTypeFatal; }
  } steps;
  DvDriverJob j(false, false);
  j.job.segmentSizeKB = 200;
  Outcome o = RunAviSmartSplitJob(j.job, s.path, steps);
  EXPECT_EQ(o.kind, OutcomeKind::Fatal);
  EXPECT_NE(o.exitCode, 0);
  EXPECT_TRUE(j.Segments(s.path).empty());
}

}  // namespace
}  // namespace tess::testing
