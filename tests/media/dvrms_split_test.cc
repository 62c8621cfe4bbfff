// DVR-MS smart split and edit through our ASF copier, on recordings made by
// ffmpeg and checked by ffmpeg's own demuxer and decoder: each segment plays
// on its own from an I-picture, its pictures are the source's, and its
// header tells the truth about it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/source_format.h"
#include "job/job_record.h"
#include "job/log.h"
#include "media_core/asf_packet.h"
#include "media_core/dvrms_splitter.h"
#include "media_core/smart_plan.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "tests/media/dvrms_fixture.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

struct DvrEnv {
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string source;

  explicit DvrEnv(const std::string& from = SharedRecording()) : DvrEnv(ReadFile(from)) {}
  // A source with these bytes (a recording patched by the test).
  explicit DvrEnv(const std::vector<uint8_t>& data) {
    job.ui = &ui;
    job.rawMode = true;  // smart split segments use the second naming form
    source = dir / "show.dvr-ms";
    WriteFile(source, data);
  }
  std::string Segment(int n) const {
    char b[32];
    std::snprintf(b, sizeof b, "show_%04d.dvr-ms", n);
    return dir / b;
  }
  std::vector<std::string> Segments() const {
    std::vector<std::string> out;
    for (const std::string& name : ListDir(dir.path()))
      if (name != "show.dvr-ms") out.push_back(dir / name);
    return out;
  }
  Outcome Run() { return RunDvrMsSmartSplit(job, source); }
};

#define NEED_RECORDING()                                                   \
  do {                                                                     \
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";          \
    ASSERT_FALSE(SharedRecording().empty()) << "ffmpeg made no recording"; \
  } while (0)

// Where each segment's pictures lie in the source's: they must be runs of
// consecutive source pictures, in order, with no overlap.
std::vector<std::pair<size_t, size_t>> PictureRuns(const std::vector<std::string>& source,
                                                   const std::vector<std::string>& segments) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t from = 0;
  for (const std::string& seg : segments) {
    std::vector<std::string> frames = FrameMd5s(seg);
    EXPECT_FALSE(frames.empty()) << seg;
    if (frames.empty()) continue;
    size_t at = from;
    while (at < source.size() && source[at] != frames[0]) ++at;
    EXPECT_LE(at + frames.size(), source.size()) << seg << ": its pictures are not the source's";
    for (size_t i = 0; i < frames.size() && at + i < source.size(); ++i)
      EXPECT_EQ(frames[i], source[at + i]) << seg << " picture " << i;
    runs.push_back({at, at + frames.size()});
    from = at + frames.size();
  }
  return runs;
}

// Every segment plays on its own, starts with an I-picture, and its header
// fields agree with the segment itself.
void ExpectPlayableSegment(const std::string& seg, double plannedSeconds) {
  SCOPED_TRACE(seg);
  {
    // A segment is itself a recording that can be split again.
    ScriptedFrontEnd ui;
    JobRecord job;
    job.ui = &ui;
    EXPECT_EQ(QuerySourceFormat(job, seg), SourceFormat::kDvrMs);
  }
  DecodeResult d = Decode(seg);
  EXPECT_EQ(d.exitCode, 0);
  EXPECT_EQ(d.complaints, 0) << d.text;
  std::vector<PictureInfo> pictures = Pictures(seg);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0].type, "I");
  const double probed = ProbeDuration(seg);
  if (plannedSeconds >= 0) {
    EXPECT_NEAR(probed, plannedSeconds, kGopSeconds);
  }
  EXPECT_NEAR(probed, double(pictures.size()) / kFrameRate, kGopSeconds);

  AsfFields f = ReadAsfFields(seg);
  ASSERT_TRUE(f.ok);
  // The first GOP is closed, or says that its leading B-pictures lost
  // their reference (broken_link), as an edit point should.
  const std::vector<uint8_t> bytes = ReadFile(seg);
  const uint8_t gop[4] = {0, 0, 1, 0xB8};
  auto g = std::search(bytes.begin() + long(f.headerSize), bytes.end(), gop, gop + 4);
  ASSERT_LT(g + 8, bytes.end());
  EXPECT_NE(g[7] & 0x60, 0) << "an open GOP not marked broken";
  EXPECT_EQ(int64_t(f.fileSize), f.actualSize);
  EXPECT_EQ(f.packetCount, f.dataPackets);
  EXPECT_EQ(f.dataObjectSize, 50 + f.dataPackets * f.packetSize);
  EXPECT_NEAR(double(f.playDuration) * 1e-7 - double(f.preroll) * 1e-3, double(pictures.size()) / kFrameRate,
              kGopSeconds);
  // The simple index: one entry a second, each naming a packet of the segment.
  ASSERT_TRUE(f.haveIndex);
  EXPECT_EQ(f.indexEntries, f.playDuration / 10000000 + 1);
  EXPECT_EQ(f.indexPackets.size(), f.indexEntries);
  for (uint32_t p : f.indexPackets) EXPECT_LT(p, f.dataPackets);
  EXPECT_EQ(int64_t(f.headerSize + f.dataObjectSize + 56 + 6 * f.indexEntries), f.actualSize);
  // Players seek through the index: a seek decodes cleanly.
  CommandResult seek =
      RunCommand({"ffmpeg", "-v", "error", "-ss", "5", "-i", seg, "-frames:v", "10", "-f", "null", "-"});
  EXPECT_EQ(seek.exitCode, 0);
  EXPECT_EQ(seek.err, "");
}

TEST(DvrMsSmartSplit, SegmentsPlayOnTheirOwnAndTogetherAreTheSource) {
  NEED_RECORDING();
  DvrEnv env;
  EXPECT_EQ(QuerySourceFormat(env.job, env.source), SourceFormat::kDvrMs);
  env.job.segmentSizeKB = 1000;
  Outcome o = env.Run();
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  std::vector<std::string> segs = env.Segments();
  ASSERT_GE(segs.size(), 3u);
  EXPECT_EQ(o.segmentsCreated, int(segs.size()));
  EXPECT_EQ(o.firstSegmentName, env.Segment(0));

  // Each segment fits the size; the duration leaves the preroll out
  // (ffmpeg writes 3.1 s of it).
  const double duration = ProbeDuration(env.source);
  for (const std::string& seg : segs) {
    ExpectPlayableSegment(seg, -1);
    EXPECT_LE(ReadFile(seg).size(), 1000u * 1024) << seg;
  }

  std::vector<std::string> source = FrameMd5s(env.source);
  auto runs = PictureRuns(source, segs);
  ASSERT_EQ(runs.size(), segs.size());
  EXPECT_EQ(runs.front().first, 0u);
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_LE(runs[k].first - runs[k - 1].second, size_t(kGopFrames));
  EXPECT_LE(source.size() - runs.back().second, size_t(kGopFrames));

  const ProgressState end = env.ui.GetProgress();
  EXPECT_EQ(end.rangeHigh, int64_t(duration));
  EXPECT_EQ(end.position, int64_t(duration));
  EXPECT_EQ(end.percentLine, "(100%)");
}

TEST(DvrMsSmartSplit, EditStartingInsideAGopBeginsAtTheNextIPicture) {
  NEED_RECORDING();
  std::vector<std::string> source = FrameMd5s(SharedRecording());
  // 10.1 s lies inside the GOP that starts at 10.08 s; the same clip by frames.
  struct Case {
    bool byFrame;
    double start, stop;
  } cases[] = {{false, 10.1, 20.3}, {true, 252.5, 507.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byFrame ? "frames" : "seconds");
    DvrEnv env;
    env.job.editMode = true;
    env.job.editByFrame = c.byFrame;
    env.job.clipStart = c.start;
    env.job.clipStop = c.stop;
    Outcome o = env.Run();
    ASSERT_TRUE(o.done()) << env.ui.Dump();
    ASSERT_EQ(env.Segments().size(), 1u);
    EXPECT_EQ(o.segmentsCreated, 1);
    ExpectPlayableSegment(env.Segment(0), 10.2);
    auto runs = PictureRuns(source, {env.Segment(0)});
    ASSERT_EQ(runs.size(), 1u);
    // The first I-picture at or after 10.1 s is picture 264 (10.56 s).
    EXPECT_GE(double(runs[0].first), 10.1 * kFrameRate);
    EXPECT_LE(double(runs[0].first), 10.1 * kFrameRate + kGopFrames);
    EXPECT_GE(double(runs[0].second), 20.3 * kFrameRate - 2);
    EXPECT_LE(double(runs[0].second), 20.3 * kFrameRate + kGopFrames);
  }
}

// The keyframe flag of a payload is only a hint: the start is found from
// the picture header, whether every picture claims to be a keyframe or none.
TEST(DvrMsSmartSplit, KeyframeFlagsDoNotDecideTheStart) {
  NEED_RECORDING();
  std::vector<std::string> source = FrameMd5s(SharedRecording());
  AsfFields f = ReadAsfFields(SharedRecording());
  ASSERT_TRUE(f.ok);
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "every picture flagged" : "none flagged");
    std::vector<uint8_t> d = ReadFile(SharedRecording());
    asf::Packet pk;
    for (uint64_t i = 0; i < f.dataPackets; ++i) {
      uint8_t* p = d.data() + f.headerSize + 50 + i * f.packetSize;
      ASSERT_TRUE(asf::ParsePacket(p, f.packetSize, pk)) << i;
      for (const asf::Payload& pl : pk.payloads)
        if (pl.stream == 1) p[pl.headerAt] = uint8_t(flag ? p[pl.headerAt] | 0x80 : p[pl.headerAt] & 0x7F);
    }
    DvrEnv env(d);
    env.job.editMode = true;
    env.job.clipStart = 10.1;
    env.job.clipStop = 20.3;
    Outcome o = env.Run();
    ASSERT_TRUE(o.done()) << env.ui.Dump();
    std::vector<PictureInfo> pictures = Pictures(env.Segment(0));
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures[0].type, "I");
    auto runs = PictureRuns(source, {env.Segment(0)});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(double(runs[0].first), 10.1 * kFrameRate);
    EXPECT_LE(double(runs[0].first), 10.1 * kFrameRate + kGopFrames);
  }
}

// Refusals before anything is written, and the short tail.
TEST(DvrMsSmartSplit, RefusesWhatCannotMakeTwoSecondSegments) {
  NEED_RECORDING();
  TempDir shortDir;
  const std::string shortRecording = shortDir / "short.dvr-ms";
  ASSERT_TRUE(MakeDvrMsRecording(shortRecording, 1.5));
  const std::string tooSmall =
      "User-specified segment size for the Smart Mode Split (DVR-MS file types) is too small.\nThe file segment must "
      "be at least two seconds in duration.";
  struct Case {
    const char* what;
    bool shortSource;
    uint32_t segmentKB;
    bool edit;
    double start, stop;
    std::string message;
  } cases[] = {
      {"recording under 2 s", true, 100000, false, 0, 0, tooSmall},
      {"span under 2 s", false, 50, false, 0, 0, tooSmall},
      {"edit under 2 s", false, 0, true, 10, 11.5, tooSmall},
      {"edit start past the end", false, 0, true, 64, 70,
       "The specified clip start time is invalid. Start time exceeds clip duration.  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DvrEnv env(c.shortSource ? shortRecording : SharedRecording());
    env.job.segmentSizeKB = c.segmentKB;
    env.job.editMode = c.edit;
    env.job.clipStart = c.start;
    env.job.clipStop = c.stop;
    Outcome o = env.Run();
    EXPECT_EQ(o.kind, OutcomeKind::Refused);
    EXPECT_EQ(env.ui.messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(env.Segments().empty());
  }
}

// A tail under 2 s that the plan leaves is not written; once a segment
// stopped short of its plan to fit the size, the tail moved and is written.
TEST(DvrMsSmartSplit, ATailUnderTwoSecondsIsWrittenOnlyWhenTheSizeMovedIt) {
  NEED_RECORDING();
  DvrEnv env;
  const double duration = ProbeDuration(env.source);
  const double size = double(ReadFile(env.source).size());
  // Spans of 20.5 s: three segments, then a tail of about 1.5 s.
  env.job.segmentSizeKB = uint32_t(std::ceil(20.5 / duration * size / 1024));
  const double span = env.job.segmentSizeKB * 1024.0 * duration / size;
  ASSERT_LT(duration - 3 * span, 2.0);
  Outcome o = env.Run();
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  const std::vector<std::string> segs = env.Segments();
  EXPECT_EQ(o.segmentsCreated, int(segs.size()));
  bool shortened = false;
  for (size_t k = 0; k + 1 < segs.size() && k < 3; ++k) shortened = shortened || ProbeDuration(segs[k]) < span - 0.5;
  EXPECT_EQ(segs.size(), shortened ? 4u : 3u);
  std::vector<std::string> source = FrameMd5s(env.source);
  auto runs = PictureRuns(source, segs);
  ASSERT_FALSE(runs.empty());
  if (shortened) {
    EXPECT_LE(source.size() - runs.back().second, size_t(kGopFrames));
  }
}

// Two-pass: a segment that came out well under the size is made again with
// the span that would have hit it, still within the size, and the next
// segment starts where the new one stops.
TEST(DvrMsSmartSplit, TwoPassRemakesASegmentWithTheRefinedSpan) {
  NEED_RECORDING();
  const int64_t segmentBytes = 1000 * 1024;
  DvrEnv env;
  env.job.segmentSizeKB = 1000;
  env.job.twoPass = true;
  Outcome o = env.Run();
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  for (const std::string& seg : env.Segments()) EXPECT_LE(int64_t(ReadFile(seg).size()), segmentBytes) << seg;
  std::vector<std::string> source = FrameMd5s(env.source);
  auto runs = PictureRuns(source, env.Segments());
  ASSERT_EQ(runs.size(), env.Segments().size());
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_LE(runs[k].first - runs[k - 1].second, size_t(kGopFrames));
}

// At the successful end the log goes unless it was asked for: the split
// also removes the pipeline dump, the edit leaves it.
TEST(DvrMsSmartSplit, SuccessRemovesTheLogUnlessAskedFor) {
  NEED_RECORDING();
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edit" : "split");
    DvrEnv env;
    env.job.segmentSizeKB = 1500;
    env.job.editMode = edit;
    env.job.clipStart = 1;
    env.job.clipStop = 5;
    env.job.logEnabled = true;  // forced on for the media routes, not requested
    MakeDirectories(StateDir());
    WriteFile(GraphPath(), std::string("graph"));
    ASSERT_TRUE(env.Run().done()) << env.ui.Dump();
    EXPECT_FALSE(PathExists(LogPath()));
    EXPECT_EQ(PathExists(GraphPath()), edit);
  }
}

// The terminal program takes a DVR-MS recording down its own route.
TEST(DvrMsSmartSplit, TheTerminalProgramSplitsARecording) {
  NEED_RECORDING();
  DvrEnv env;
  TempDir out;
  CommandResult r = RunCommand({CliPath(), env.source, "--mode=vid", "--size=1000", "--dest=" + out.path()},
                               {"XDG_STATE_HOME=" + env.home.dir().path(), "XDG_CONFIG_HOME=" + env.home.dir().path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ListDir(out.path()),
            (std::vector<std::string>{"show_0000.dvr-ms", "show_0001.dvr-ms", "show_0002.dvr-ms"}));
}

// The preroll is no part of the length: 63 s of play with 3 s of preroll is
// a recording of 60 s.
TEST(DvrMsSmartSplit, DurationLeavesThePrerollOut) {
  NEED_RECORDING();
  DvrEnv env;
  std::vector<uint8_t> d = ReadFile(env.source);
  AsfFields f = ReadAsfFields(env.source);
  ASSERT_TRUE(f.ok);
  // Patch play duration and preroll in the file properties object.
  for (size_t off = 30; off + 104 <= f.headerSize;) {
    if (asf::IsGuid(d.data() + off, asf::kFilePropertiesGuid)) {
      asf::WriteLE(d.data() + off + 64, 630000000, 8);
      asf::WriteLE(d.data() + off + 80, 3000, 8);
      break;
    }
    off += asf::LE64(d.data() + off + 16);
  }
  WriteFile(env.source, d);
  env.job.segmentSizeKB = 100000;
  env.job.logEnabled = env.job.logRequested = true;
  Outcome o = env.Run();
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_EQ(env.ui.GetProgress().rangeHigh, 60);
  std::ifstream log(LogPath());
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(FormatLogLine("SmartSplitDVRMSFile:  Media Duration [seconds (truncated)]", 60)),
            std::string::npos);
  EXPECT_NE(text.str().find(FormatLogLine("SmartSplitDVRMSFile:  Media Preroll [milliseconds (truncated)]", 3000)),
            std::string::npos);
  EXPECT_FALSE(env.job.logEnabled);  // the log was asked for: kept, and logging ends
}

// Without a frame rate a split goes on; an edit by frames cannot.
TEST(DvrMsSmartSplit, AMissingFrameRateStopsOnlyAnEditByFrames) {
  NEED_RECORDING();
  std::vector<uint8_t> d = ReadFile(SharedRecording());
  AsfFields f = ReadAsfFields(SharedRecording());
  const uint8_t seq[4] = {0, 0, 1, 0xB3};
  auto at = std::search(d.begin() + long(f.headerSize), d.end(), seq, seq + 4);
  ASSERT_NE(at, d.end());
  at[7] &= 0xF0;  // frame_rate_code 0

  DvrEnv split(d);
  split.job.segmentSizeKB = 1500;
  Outcome o = split.Run();
  EXPECT_TRUE(o.done()) << split.ui.Dump();
  EXPECT_EQ(o.segmentsCreated, 2);

  DvrEnv edit(d);
  edit.job.editMode = edit.job.editByFrame = true;
  edit.job.clipStart = 100;
  edit.job.clipStop = 400;
  o = edit.Run();
  EXPECT_EQ(o.kind, OutcomeKind::Refused);
  EXPECT_TRUE(edit.ui.ShowedMessage("Video stream frame rate was not detected. /EDITFRAME option can not be used. "));
  EXPECT_TRUE(edit.Segments().empty());
}

// The preview gets the segment's times and picture size; a moved stop moves
// the next start; Abort there ends the split with nothing left.
TEST(DvrMsSmartSplit, PreviewChoosesTheRangesAndCanAbort) {
  NEED_RECORDING();
  DvrEnv env;
  env.job.segmentSizeKB = 1000;
  env.job.preview = true;
  std::vector<PreviewRequest> asked;
  env.ui.previewer = [&](PreviewRequest& r) {
    asked.push_back(r);
    if (r.segmentIndex == 0) r.chosenStop = r.stopTime - 3;
    return PreviewResult::Ok;
  };
  Outcome o = env.Run();
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_FALSE(asked[0].mpegMode);
  EXPECT_TRUE(asked[0].streamBufferSource);
  EXPECT_EQ(asked[0].pictureArea, 0);
  EXPECT_EQ(asked[0].pictureWidth, 176);
  EXPECT_EQ(asked[0].pictureHeight, 144);
  EXPECT_EQ(asked[0].frameRate, 25.0);
  EXPECT_EQ(asked[0].sourcePath, env.source);
  EXPECT_DOUBLE_EQ(asked[1].startTime, asked[0].stopTime - 3);
  EXPECT_NEAR(ProbeDuration(env.Segment(0)), asked[0].stopTime - 3, kGopSeconds);

  DvrEnv aborted;
  aborted.job.segmentSizeKB = 1000;
  aborted.job.preview = true;
  aborted.ui.previewer = [](PreviewRequest& r) {
    return r.segmentIndex == 1 ? PreviewResult::Abort : PreviewResult::Ok;
  };
  o = aborted.Run();
  EXPECT_EQ(o.kind, OutcomeKind::Aborted);
  EXPECT_TRUE(aborted.Segments().empty());
}

// An abort while a segment is being copied cancels the copy through the
// progress thread and deletes every segment made.
TEST(DvrMsSmartSplit, AbortDuringACopyDeletesTheSegments) {
  NEED_RECORDING();
  DvrEnv env;
  env.job.segmentSizeKB = 1000;
  std::atomic<int> reads{0};
  const std::string source = env.source;
  const std::string second = env.Segment(1);
  SetFaultHook([&](FileOp op, const std::string& path) {
    // The copy of the second segment has begun (the first read is the
    // copier's look at the profile): the user aborts, and the progress
    // thread has time to see it before the copy reads on.
    if (op == FileOp::Read && path == source && PathExists(second) && ++reads == 2) {
      env.job.abortEvent.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return 0;
  });
  Outcome o = env.Run();
  SetFaultHook(nullptr);
  EXPECT_GE(reads, 2);
  EXPECT_EQ(o.kind, OutcomeKind::Aborted);
  EXPECT_TRUE(env.Segments().empty()) << env.Segments().size();
  EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
}

// While a segment is copied the progress thread shows where the copy is:
// the seconds copied plus the segment's start, their share of the
// recording, and that share of the source's kilobytes.
TEST(DvrMsSmartSplit, ProgressThreadShowsTheCopyInTheWholeRecording) {
  NEED_RECORDING();
  DvrEnv env;
  env.job.segmentSizeKB = 1000;
  const std::string source = env.source, third = env.Segment(2);
  std::atomic<int> reads{0};
  SetFaultHook([&](FileOp op, const std::string& path) {
    // The copy of the third segment pauses once at its start (the first
    // read is the copier's look at the profile, before the copy begins).
    if (op == FileOp::Read && path == source && PathExists(third) && ++reads == 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(350));
    return 0;
  });
  Outcome o = env.Run();
  SetFaultHook(nullptr);
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  const double duration = ProbeDuration(env.source);
  const int64_t totalKB = int64_t(ReadFile(env.source).size()) / 1024;
  const double span = 1000.0 * 1024 * duration / double(totalKB * 1024);
  bool seen = false;
  (void)span;
  for (const ProgressState& p : env.ui.progressHistory()) {
    if (p.position < int64_t(span) || p.statusLine != third) continue;
    const float fraction = float(double(p.position) / duration);
    char amount[64];
    std::snprintf(amount, sizeof amount, "%d  of  %d KB", int(float(totalKB) * fraction), int(totalKB));
    if (p.percentLine == "(" + std::to_string(int(fraction * 100)) + "%)" && p.amountLine == amount) seen = true;
  }
  EXPECT_TRUE(seen) << "no progress shown at the start of the third segment";
}

// A damaged packet in a segment's range is dropped, and the job says so
// once, naming where; every segment is kept.
TEST(DvrMsSmartSplit, ADamagedPacketIsDroppedAndNamed) {
  NEED_RECORDING();
  std::vector<uint8_t> d = ReadFile(SharedRecording());
  AsfFields f = ReadAsfFields(SharedRecording());
  ASSERT_TRUE(f.ok);
  // A packet about 30 s in: after its error correction data, the property
  // flags give the stream number a width the format does not have.
  const size_t packet = size_t(f.headerSize + 50 + (f.dataPackets / 2) * f.packetSize);
  ASSERT_EQ(d[packet], 0x82);
  d[packet + 4] &= 0x3F;
  DvrEnv env(d);
  env.job.segmentSizeKB = 1000;
  Outcome o = env.Run();
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  ASSERT_EQ(env.ui.messages().size(), 1u) << env.ui.Dump();
  EXPECT_EQ(env.ui.messages()[0].rfind("WARNING:\n\nThe source file is damaged: 1 data packet that could not be read "
                                       "was dropped, at byte " +
                                           std::to_string(packet) + " (",
                                       0),
            0u)
      << env.ui.messages()[0];
  EXPECT_EQ(int(env.Segments().size()), o.segmentsCreated);
  EXPECT_GE(o.segmentsCreated, 3);
}

}  // namespace
}  // namespace tess::testing
