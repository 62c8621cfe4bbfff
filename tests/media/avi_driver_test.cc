// The AVI split and edit drivers: segment planning, two-pass sizing, the
// questions and refusals, abort, the encoder lookup and the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/options.h"
#include "media/avi_smart_splitter.h"
#include "media/bitstream.h"
#include "media_core/smart_plan.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "tests/media/avi_fixtures.h"
#include "tests/media/two_pass_report.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

// This has to be a macro used directly in the test body, since GTEST_SKIP returns from the
// function it stands in. It goes before DriverEnv, whose constructor throws when the fixture can't
// be made.
#define REQUIRE_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed"

// Hands out a reference into the static table of AviFixtures, so it stays valid for the whole run.
// An unknown name throws, which fails the test at once.
const AviFixture& Fixture(const char* name) {
  for (const AviFixture& f : AviFixtures())
    if (std::string(f.name) == name) return f;
  throw std::runtime_error("no fixture");
}

// One job with its own directory, home and scripted front end. The members are built before the
// constructor body runs, so the default settings are written after IsolatedHome is in place. The
// default fixture lasts 6 seconds at 25 frames a second, which is where the 150 frames expected
// below come from.
struct DriverEnv {
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string src;
  explicit DriverEnv(const char* fixture = "dx50", double seconds = 6) {
    WriteDefaultSettings();
    job.ui = &ui;
    job.jobIsSplit = job.smartSplit = job.rawMode = true;
    job.logEnabled = true;
    src = dir / (std::string(fixture) + ".avi");
    std::string why;
    if (!MakeAviFixture(Fixture(fixture), src, seconds, &why)) throw std::runtime_error(why);
  }
  std::string Segment(int n) const { return BuildSegmentFileName(job, src, n); }
  // Counts from segment 0 up to the first missing number. A file behind a gap is not seen, so a
  // result of 0 proves only that segment 0 is absent.
  int SegmentCount() const {
    int n = 0;
    while (PathExists(Segment(n))) ++n;
    return n;
  }
  // Split and Edit both set editMode, so a test can mix them on one DriverEnv in any order.
  Outcome Split(uint32_t sizeKB) {
    job.segmentSizeKB = sizeKB;
    job.editMode = false;
    return RunAviSmartSplitJob(job, src);
  }
  Outcome Edit(double start, double stop, bool byFrame = false) {
    job.editMode = true;
    job.editByFrame = byFrame;
    job.clipStart = start;
    job.clipStop = stop;
    return RunAviSmartSplitJob(job, src);
  }
  std::string Log() const {
    std::ifstream in(LogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

int Frames(const std::string& path) { return int(FrameMd5s(path).size()); }

// The exact text shown to the user, compared as a whole; spacing and line breaks count.
constexpr const char* kTooSmall =
    "User-specified segment size for the Smart Mode Split (AVI file types) is too small.\nSplit file segments must "
    "include at least two video frames.";

TEST(AviDriver, PlanningAndRefusals) {
  REQUIRE_FFMPEG();
  DriverEnv env;
  // The division drops the part of a KB left over, so the file can be slightly larger than fileKB.
  // The 10 added below lifts the request above the real size.
  const int64_t fileKB = GetFileSize64(env.src).value / 1024;

  // A segment size of at least the file gives one segment of everything.
  Outcome o = env.Split(uint32_t(fileKB + 10));
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_EQ(o.segmentsCreated, 1);
  EXPECT_EQ(Frames(env.Segment(0)), 150);
  // The progress runs over the source's seconds and ends full.
  const std::vector<ProgressState> progress = env.ui.progressHistory();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().rangeHigh, 6);
  EXPECT_EQ(progress.back().position, 6);
  EXPECT_EQ(progress.back().percentLine, "(100%)");
  EXPECT_EQ(progress.back().amountLine, std::to_string(fileKB) + "  of  " + std::to_string(fileKB) + " KB");
  bool midway = false;
  // At least one update must lie strictly inside the 6 seconds, so a jump from empty to full would
  // fail.
  for (const ProgressState& p : progress) midway = midway || (p.position > 0 && p.position < 6);
  EXPECT_TRUE(midway);

  // Segment 0 exists: No keeps it and writes nothing; Yes replaces it.
  const int64_t before = GetFileSize64(env.Segment(0)).value;
  env.ui.answers = {Answer::No};
  o = env.Split(uint32_t(fileKB / 3));
  EXPECT_EQ(o.kind, OutcomeKind::Refused);
  EXPECT_EQ(GetFileSize64(env.Segment(0)).value, before);
  EXPECT_EQ(env.SegmentCount(), 1);
  env.ui.answers = {Answer::Yes};
  o = env.Split(uint32_t(fileKB / 3));
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  // A third of the file per segment needs three segments or more, and the old segment 0 is
  // replaced on the way.
  EXPECT_GE(env.SegmentCount(), 3);
  // The history holds the questions of both runs, the one answered No and the one answered Yes, so
  // the default button is checked for each.
  const auto overwrite = env.ui.shown();
  bool asked = false;
  for (const Shown& s : overwrite)
    if (s.text.find("already exists in the Destination Directory") != std::string::npos) {
      asked = true;
      EXPECT_EQ(s.def, DefaultButton::Second);
    }
  EXPECT_TRUE(asked);
  // Clears the earlier segments, so that the next split meets no overwrite question and a count of
  // 0 means the refused job wrote nothing.
  for (int n = 0; n < 10; ++n) DeleteFile(env.Segment(n));

  // Under two frames per segment.
  o = env.Split(1);
  EXPECT_EQ(o.kind, OutcomeKind::Refused);
  EXPECT_TRUE(env.ui.ShowedMessage(kTooSmall));
  EXPECT_EQ(env.SegmentCount(), 0);

  // Edits: a start beyond the end, a start at the end, a stop beyond it.
  o = env.Edit(7, 8);
  EXPECT_EQ(o.kind, OutcomeKind::Refused);
  EXPECT_TRUE(env.ui.ShowedMessage("The specified clip start time is invalid. Start time exceeds clip duration.  "));
  // The start must lie before the end: at 6 of 6 seconds no frame is left to copy, so this is
  // refused like 7.
  o = env.Edit(6, 7);
  EXPECT_EQ(o.kind, OutcomeKind::Refused);
  EXPECT_EQ(env.SegmentCount(), 0);
  // A stop beyond the end is cut back to it instead of being refused. From 4 to 6 seconds at 25
  // frames a second leaves 50 frames.
  o = env.Edit(4, 20);
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_EQ(Frames(env.Segment(0)), 50);
}

// Sizes whose plan ends a frame short of the end: the segments still hold
// every frame, the last piece going into the segment before it.
TEST(AviDriver, ATailUnderTwoFramesIsNotLeftOut) {
  REQUIRE_FFMPEG();
  DriverEnv env("dx50", 2);
  const int64_t file = GetFileSize64(env.src).value;
  int tried = 0;
  for (int64_t kb = file / 1024 / 5; kb <= file / 1024 / 2 && tried < 2; ++kb) {
    const double span = PlanRenderSpan(kb * 1024, file, 2.0, 0.85);
    double stop = 0;
    while (2.0 - stop >= 2 / 25.0) stop = PlanStop(stop, span, 2.0);
    if (stop >= 2.0) continue;  // the plan reaches the end by itself
    ++tried;
    SCOPED_TRACE(kb);
    ASSERT_TRUE(env.Split(uint32_t(kb)).done()) << env.ui.Dump();
    int64_t frames = 0;
    for (int i = 0; i < env.SegmentCount(); ++i) frames += Frames(env.Segment(i));
    EXPECT_EQ(frames, 50);
    for (int i = 0; i < 10; ++i) DeleteFile(env.Segment(i));
  }
  EXPECT_EQ(tried, 2);
}

TEST(AviDriver, PreviewMovesTheNextStart) {
  REQUIRE_FFMPEG();
  DriverEnv env;
  env.job.preview = true;
  std::vector<std::pair<double, double>> asked;
  // Records the span offered for each segment and shortens only the first, to end at 1.0 s.
  // Segment 1 must then start at 1.0, and segment 0 holds 25 frames.
  env.ui.previewer = [&](PreviewRequest& r) {
    asked.push_back({r.startTime, r.stopTime});
    EXPECT_EQ(r.pictureWidth, 176);
    EXPECT_DOUBLE_EQ(r.frameRate, 25);
    if (r.segmentIndex == 0) r.chosenStop = 1.0;
    return PreviewResult::Ok;
  };
  Outcome o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  // Must stop the test when it fails, since asked[1] is read next.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_DOUBLE_EQ(asked[1].first, 1.0);
  // The planned span stays: the second segment is as long as the first was planned.
  EXPECT_NEAR(asked[1].second - asked[1].first, asked[0].second - asked[0].first, 1e-9);
  EXPECT_EQ(Frames(env.Segment(0)), 25);

  // Abort from the preview ends the job and removes what was written.
  for (int n = 0; n < 10; ++n) DeleteFile(env.Segment(n));
  // Segment 0 is accepted and the abort comes at segment 1, so the final count of 0 shows that
  // output from before the abort is deleted as well.
  env.ui.previewer = [&](PreviewRequest& r) { return r.segmentIndex == 1 ? PreviewResult::Abort : PreviewResult::Ok; };
  o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  EXPECT_EQ(o.kind, OutcomeKind::Aborted);
  EXPECT_EQ(env.SegmentCount(), 0);
}

TEST(AviDriver, AbortDuringARenderDeletesTheSegments) {
  REQUIRE_FFMPEG();
  DriverEnv env;
  // The abort is raised from inside the job's own progress callback, halfway through the 6
  // seconds. With a quarter of the file per segment, earlier segments should be complete by then
  // and have to go too.
  env.ui.onProgress = [&](const ProgressState& s) {
    if (s.position >= 3) env.job.abortEvent.Set();
  };
  Outcome o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 4));
  EXPECT_EQ(o.kind, OutcomeKind::Aborted);
  EXPECT_EQ(env.SegmentCount(), 0);
  // SegmentCount stops at the first gap and would miss a later file left behind, so one is looked
  // up directly.
  EXPECT_FALSE(PathExists(env.Segment(3)));
  EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
}

TEST(AviDriver, AliasToAMissingEncoderFallsBackToTheSourcesOwn) {
  REQUIRE_FFMPEG();
  DriverEnv env;
  env.job.logRequested = true;
  ASSERT_TRUE(WriteRegistryString(kAliasKey, "DX50", "ZZZZ"));
  Outcome o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  EXPECT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_GE(env.SegmentCount(), 3);
  EXPECT_NE(env.Log().find("AVI_SmartSplit:  FOURCC_alias - ZZZZ"), std::string::npos);
  // An alias to another code of the same format is followed.
  ASSERT_TRUE(WriteRegistryString(kAliasKey, "DX50", "XVID"));
  env.job.logEnabled = true;
  env.ui.answers = {Answer::Yes};  // over the segments of the first split
  o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  EXPECT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_NE(env.Log().find("AVI_SmartSplit:  FOURCC_alias - XVID"), std::string::npos);
}

// An audio format no encoder here writes: the PCM question. The source's
// PCM format tag is rewritten to Creative ADPCM, which FFmpeg decodes
// (any bytes are ADPCM) but cannot encode.
TEST(AviDriver, AudioWithoutAnEncoderAsksForPcm) {
  REQUIRE_FFMPEG();
  DriverEnv env("xvid", 3);
  std::vector<uint8_t> d = ReadFile(env.src);
  size_t strf = 0;
  // Two passes, because the first strf chunk describes the video stream and the second the audio.
  // The second search starts 4 bytes past the first hit so that it can't find the same one again.
  for (int n = 0; n < 2; ++n) {
    const std::string id = "strf";
    auto it = std::search(d.begin() + long(strf ? strf + 4 : 0), d.end(), id.begin(), id.end());
    ASSERT_NE(it, d.end());
    strf = size_t(it - d.begin());
  }
  // The format tag follows the chunk's 4-byte id and 4-byte size. Checking for 1 first makes sure
  // the patch lands on a PCM tag and not on a chance match.
  ASSERT_EQ(d[strf + 8], 1);  // wFormatTag 1 (PCM) of the second stream
  // Low byte first, 00 02 is 0x0200, the 512 that the question shows as the codec ID.
  d[strf + 8] = 0x00;
  d[strf + 9] = 0x02;
  WriteFile(env.src, d);
  const std::string question =
      "ERROR:\n\nUnable to find an audio compression codec that supports the source file format.\n\nAudio Codec ID:  "
      "512 \n\nDo you want to transcode the file segment audio streams to the PCM format?\n(NOTE: Transcoding may "
      "produce file segments that are larger than selected.)";
  env.ui.answers = {Answer::No};
  Outcome o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  // Declining PCM counts as a failure with its own message, unlike declining to overwrite a file,
  // which gives Refused.
  EXPECT_EQ(o.kind, OutcomeKind::Failed);
  EXPECT_TRUE(env.ui.ShowedMessage(question)) << env.ui.Dump();
  EXPECT_TRUE(env.ui.ShowedMessage(
      "ERROR:\n\nUnable to find an audio compression codec that supports the source file format.\nVideo File Smart "
      "Split option can not be used.\n\nAudio Codec ID:  512"));
  EXPECT_EQ(env.SegmentCount(), 0);
  // Yes: every segment gets PCM audio of the video's length, asked once.
  env.ui.answers = {Answer::Yes};
  const size_t before = env.ui.messages().size();
  o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_GE(env.SegmentCount(), 3);
  // Exactly one more message for the whole job, although it writes at least three segments: the
  // answer is kept and not asked for again.
  EXPECT_EQ(env.ui.messages().size(), before + 1);
  for (int n = 0; n < env.SegmentCount(); ++n) {
    EXPECT_EQ(ProbeStream(env.Segment(n), "a").codec, "pcm_s16le");
    auto [audio, longest] = AudioPacketSeconds(env.Segment(n));
    // Audio is stored in whole packets, so its length may differ from the picture's by up to the
    // longest packet, plus a millisecond for rounding. A segment of 25 frames, for example, should
    // have about 1 second of audio.
    EXPECT_NEAR(audio, Frames(env.Segment(n)) / 25.0, longest + 1e-3);
  }
  env.job.logEnabled = true;
}

TEST(AviDriver, LoggedJobWritesItsLinesAndKeepsTheLog) {
  REQUIRE_FFMPEG();
  DriverEnv env;
  env.job.logRequested = true;
  Outcome o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  const std::string log = env.Log();
  // Each entry is looked for as a piece of the log, in no particular order. Numbers are logged in
  // decimal and then in hex, such as 25 and 0X19, so a change to the log format breaks these
  // strings.
  for (const char* line : {
           "GetCompressionData:  Video+Audio Stream Count:  2  -  0X2",
           "GetCompressionData:  MEDIATYPE_Video - In Stream Number [zero ref]:  0  -  0",
           "GetCompressionData:  MEDIATYPE_Audio - In Stream Number [zero ref]:  1  -  0X1",
           "SmartSplitAVIFile:  Video Compression Codec FOURCC Identifier:  DX50  ",
           "SmartSplitAVIFile:  Media Duration [seconds (truncated)]:  6  -  0X6",
           "SmartSplitAVIFile:  Frame Rate [frames/sec (truncated)]:  25  -  0X19",
           "SmartSplitAVIFile:  Has Audio [bool]:  1  -  0X1",
           "SmartSplitAVIFile:  PCM Audio [bool]:  0  -  0",
           "** Source Video Compression Parameters...",
           "BITMAPINFOHEADER - biWidth:  176  -  0XB0",
           "** Video Compressor Enumeration...",
           "Enum_Filter:  FFMPEG:MPEG4\\",
           "AVI_SmartSplit:  FOURCC_alias - DIVX",
           "AVI_SmartSplit:  Audio Codec ID -  85",
           "** Audio Recompression Parameters...",
           "** Render Streams...",
           "PCM Audio Flag [bool]:  0  -  0",
           "EnumFilters:  Source: ",
           "SPLIT COMPLETE FOR SEGMENT NUMBER:  0  -  0",
           "Smart AVI Split Completed - Segments created",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_TRUE(PathExists(GraphPath()));
  // The run itself switches logging off, also when the log is kept, so a caller has to set the
  // flag again for each job.
  EXPECT_FALSE(env.job.logEnabled);

  // Not asked for: the log and the pipeline dump go at the end.
  for (int n = 0; n < 10; ++n) DeleteFile(env.Segment(n));
  // Logging still runs here; logRequested alone decides whether the log and the pipeline dump
  // outlive the job.
  env.job.logRequested = false;
  env.job.logEnabled = true;
  o = env.Split(uint32_t(GetFileSize64(env.src).value / 1024 / 3));
  ASSERT_TRUE(o.done());
  EXPECT_FALSE(PathExists(LogPath()));
  EXPECT_FALSE(PathExists(GraphPath()));
}

// Every VOL header in a file, as our reader parses it.
std::vector<Mpeg4Vol> VolHeaders(const std::vector<uint8_t>& d) {
  std::vector<Mpeg4Vol> vols;
  // The bound keeps d[i + 3] inside the data and leaves at least one byte after the start code.
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    // Accepts 00 00 01 followed by 20 to 2f, the range of MPEG-4 video object layer start codes.
    // The same bytes can turn up by chance in other data, so a hit counts only if ParseMpeg4Vol
    // accepts it as well.
    if (d[i] || d[i + 1] || d[i + 2] != 1 || d[i + 3] < 0x20 || d[i + 3] > 0x2f) continue;
    Mpeg4Vol v;
    if (ParseMpeg4Vol(d.data() + i, std::min<size_t>(d.size() - i, 512), v)) vols.push_back(v);
  }
  return vols;
}

// The frames encoded again use the source's coding tools, so a player that
// set itself up from the first header decodes them too.
TEST(AviDriver, ReencodedFramesUseTheSourcesCodingTools) {
  REQUIRE_FFMPEG();
  // Set up by hand because DriverEnv takes its fixtures by name from the shared table, and this
  // one is not in it.
  TempDir dir;
  IsolatedHome home;
  WriteDefaultSettings();
  ScriptedFrontEnd ui;
  JobRecord job;
  job.ui = &ui;
  job.jobIsSplit = job.smartSplit = job.rawMode = true;
  const std::string src = dir / "tools.avi";
  // Turns on MPEG quantisation and quarter-pel motion, which an encoder left to its defaults would
  // not be expected to use, so a re-encode that ignored the source would show.
  AviFixture f{"tools",
               {"-c:v", "mpeg4", "-vtag", "XVID", "-bf", "2", "-g", "12", "-q:v", "4", "-mpeg_quant", "1", "-flags",
                "+qpel", "-time_base", "1:25"},
               {"-c:a", "pcm_s16le"},
               "XVID",
               false};
  ASSERT_TRUE(MakeAviFixture(f, src, 3));
  const std::vector<Mpeg4Vol> source = VolHeaders(ReadFile(src));
  ASSERT_FALSE(source.empty());
  // If the source lacked these tools, the comparisons below would match false with false and prove
  // nothing.
  ASSERT_TRUE(source[0].mpegQuant);
  ASSERT_TRUE(source[0].quarterPel);
  job.segmentSizeKB = uint32_t(GetFileSize64(src).value / 1024 / 3);
  ASSERT_TRUE(RunAviSmartSplitJob(job, src).done()) << ui.Dump();
  int checked = 0;
  // Starts at 1 because segment 0 begins where the source does, while later segments begin at a
  // cut. The loop ends at the first missing number.
  for (int n = 1; PathExists(BuildSegmentFileName(job, src, n)); ++n) {
    for (const Mpeg4Vol& v : VolHeaders(ReadFile(BuildSegmentFileName(job, src, n)))) {
      EXPECT_EQ(v.mpegQuant, source[0].mpegQuant);
      EXPECT_EQ(v.quarterPel, source[0].quarterPel);
      EXPECT_EQ(v.interlaced, source[0].interlaced);
      EXPECT_EQ(v.timeIncrementResolution, source[0].timeIncrementResolution);
      EXPECT_EQ(v.lowDelay, source[0].lowDelay);
      ++checked;
    }
  }
  // Guards against a pass with nothing compared, which would happen if no segment or no header
  // were found.
  EXPECT_GE(checked, 4);  // the source's own headers and the encoder's
}

// The size error of each segment but the last, in percent of the request.
std::vector<double> SizeErrors(DriverEnv& env, uint32_t sizeKB) {
  // The last segment holds whatever remains and says nothing about the sizing, so it is left out.
  // For a request of 100 KB, a segment of 97 KB gives -3.
  std::vector<double> errors;
  const int n = env.SegmentCount();
  for (int i = 0; i + 1 < n; ++i)
    errors.push_back(100.0 * double(GetFileSize64(env.Segment(i)).value - int64_t(sizeKB) * 1024) / (sizeKB * 1024.0));
  // Deletes the last one too, so the next split with the same names meets no overwrite question.
  for (int i = 0; i < n; ++i) DeleteFile(env.Segment(i));
  return errors;
}

TEST(AviDriver, TwoPassComesWithinFivePercent) {
  REQUIRE_FFMPEG();
  DriverEnv env("dx50", 16);
  const uint32_t sizeKB = uint32_t(GetFileSize64(env.src).value / 1024 / 4);
  ASSERT_TRUE(env.Split(sizeKB).done()) << env.ui.Dump();
  const std::vector<double> one = SizeErrors(env, sizeKB);
  env.job.twoPass = true;
  ASSERT_TRUE(env.Split(sizeKB).done()) << env.ui.Dump();
  const std::vector<double> two = SizeErrors(env, sizeKB);
  ExpectTwoPassWithin(one, two, -6.0, 1.0);
}

// Frames of known size are planned exactly: a second pass keeps every
// segment within the size too.
TEST(AviDriver, TwoPassOnUncompressedFramesStaysWithinTheSize) {
  REQUIRE_FFMPEG();
  DriverEnv env("bgr24", 3);
  const uint32_t sizeKB = uint32_t(GetFileSize64(env.src).value / 1024 / 3);
  env.job.twoPass = true;
  ASSERT_TRUE(env.Split(sizeKB).done()) << env.ui.Dump();
  ASSERT_GE(env.SegmentCount(), 3);
  for (int i = 0; i < env.SegmentCount(); ++i) EXPECT_LE(GetFileSize64(env.Segment(i)).value, int64_t(sizeKB) * 1024);
}

}  // namespace
}  // namespace tess::testing
