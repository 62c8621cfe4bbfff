// The smart split driver on synthetic streams: endings, clean-up, preview,
// the VCD question and the segment structure.

#include <gtest/gtest.h>

#include <cerrno>

#include "app/core/worker.h"
#include "job/log.h"
#include "media_core/media_services.h"
#include "mpeg/messages.h"
#include "mpeg/smart_split.h"
#include "platform/paths.h"
#include "tests/mpeg/mpeg_test_env.h"
#include "tests/mpeg/segment_checks.h"

namespace tess::testing {
namespace {

// Runs the split on generated streams and judges it by what it leaves: segment files, messages,
// events and job flags. Tests set up the job and the scripted UI of a Split, call Run, then check
// the collected segments with the byte checks of segment_checks.h or ExpectSegmentHeads. The
// failure tests install a global fault hook before Run and clear it right after. A fatal error
// leaves Run by an exception before segments are collected, so those tests look at the directory
// through Others() instead.
constexpr size_t MiB = 1048576;

struct Split : MpegEnv {
  Bytes src;
  std::vector<Bytes> segs;
  // Gathers segments by number from 0 until the first missing file, so after a gap in the
  // numbering only Others() would show the rest. When a fatal error throws, segs stays as it was,
  // empty in a fresh Split.
  void Run(const Bytes& data, uint32_t sizeKB = 1024) {
    src = data;
    WriteFile(path, data);
    job.segmentSizeKB = sizeKB;
    ApplyOutcome(job, SmartSplitFile(job, path, MediaLibrariesAvailable), ui);
    segs.clear();
    for (int n = 0; PathExists(Segment(n)); ++n) segs.push_back(ReadFile(Segment(n)));
  }
  // Files in the directory besides the source.
  std::vector<std::string> Others() const {
    std::vector<std::string> r;
    for (const std::string& f : ListDir(dir.path()))
      if (f != "movie.mpg") r.push_back(f);
    return r;
  }
  // Gives the count of the first SplitComplete shown, or -1 when the split never reported
  // completion.
  int Completed() const {
    for (const Shown& s : ui.shown())
      if (s.kind == "SplitComplete") return s.count;
    return -1;
  }
};

Bytes SysCopy() { return SystemHeader({0xE0, 0xC0}); }

// Takes the bytes before the third pack, that is the first two packs. Each search starts one byte
// past the last hit, or it would find the same pack again. The stream must hold at least three
// packs.
Bytes VcdHeader(const Bytes& d) {
  size_t third = FindCode(d, FindCode(d, FindCode(d, 0, 0xBA) + 1, 0xBA) + 1, 0xBA);
  return Bytes(d.begin(), d.begin() + third);
}

// Each segment after the first: pack (and system header), a sequence header
// before its first GOP, and broken_link set on that GOP when open.
void ExpectSegmentHeads(const std::vector<Bytes>& segs, bool vcd) {
  for (size_t k = 1; k < segs.size(); ++k) {
    const Bytes& s = segs[k];
    EXPECT_TRUE(HasCode(s, 0, 0xBA)) << k;
    if (!vcd) {
      // The pack header takes 12 bytes, so the system header must follow it at once.
      EXPECT_TRUE(HasCode(s, 12, 0xBB)) << k;
    }
    size_t gop = FindCode(s, 0, 0xB8);
    ASSERT_NE(gop, std::string::npos) << k;
    size_t seq = FindCode(s, 0, 0xB3);
    // FindCode gives npos, the largest size_t, when nothing is found, so a missing sequence header
    // fails here as well as a late one.
    EXPECT_LT(seq, gop) << k;
    ASSERT_LT(gop + 7, s.size());
    // Byte 7 of a GOP header holds the last time code bit, then closed_gop (0x40) and broken_link
    // (0x20). An open GOP can refer to pictures before the cut, so it needs broken_link: with both
    // bits clear the check fails, with 0x20 it passes.
    if (!(s[gop + 7] & 0x40)) {
      EXPECT_TRUE(s[gop + 7] & 0x20) << k;
    }
  }
}

// 1023 KB is one below the limit; 1024, used by the next test, is accepted. The refusal must leave
// no file beside the source.
TEST(SmartSplit, SegmentSizeBelowOneMegabyteRefused) {
  Split t;
  t.Run(MakeStream(100000), 1023);
  EXPECT_EQ(t.ui.messages(), std::vector<std::string>{
                                 "User-specified segment size for Smart Mode Split must be greater than 1Mb (1024Kb)"});
  EXPECT_EQ(t.ui.shown()[0].icon, Icon::None);
  EXPECT_TRUE(t.Others().empty());
}

// 300000 bytes fit in one segment of 1048576, so there is no cut. Full equality also shows that
// the last segment gets no end code.
TEST(SmartSplit, SmallFileIsOneSegmentIdenticalToTheSource) {
  Split t;
  t.Run(MakeStream(300000), 1024);
  ASSERT_EQ(t.segs.size(), 1u) << t.ui.Dump();
  EXPECT_EQ(t.segs[0], t.src);
  EXPECT_EQ(t.Completed(), 1);
  EXPECT_EQ(t.ui.beeps().size(), 1u);
}

TEST(SmartSplit, SegmentsPlayAloneAndGiveBackTheSource) {
  for (bool vcd : {false, true}) {
    Split t;
    t.job.logEnabled = true;  // and not requested: the log goes at the end
    StreamLayout l;
    l.vcd = vcd;
    t.Run(MakeStream(7 * MiB, l), 2048);
    ASSERT_GE(t.segs.size(), 3u) << t.ui.Dump();
    EXPECT_EQ(t.Completed(), int(t.segs.size()));
    EXPECT_EQ(t.Others().size(), t.segs.size());  // no header file left
    EXPECT_FALSE(PathExists(LogPath()));
    SplitCheck c = CheckSegmentsGiveBackSource(t.segs, t.src, vcd, VcdHeader(t.src), SysCopy());
    EXPECT_TRUE(c.ok) << c.why;
    ExpectSegmentHeads(t.segs, vcd);
    EXPECT_EQ(t.segs.back().back(), t.src.back());
    size_t added = vcd ? VcdHeader(t.src).size() : SysCopy().size();
    // The last segment holds whatever remains and has no size bounds. The others need at least
    // half of the requested 2 MiB, and may pass it by the headers put in front plus the 4-byte end
    // code.
    for (size_t k = 0; k + 1 < t.segs.size(); ++k) {
      EXPECT_LE(t.segs[k].size(), 2 * MiB + added + 4) << k;
      EXPECT_GE(t.segs[k].size(), MiB) << k;
    }
  }
}

TEST(SmartSplit, InsertsSequenceHeaderWhereTheCutHasNone) {
  Split t;
  StreamLayout l;
  l.sequenceEveryGop = false;
  t.Run(MakeStream(3 * MiB, l), 1024);
  ASSERT_GE(t.segs.size(), 3u) << t.ui.Dump();
  ExpectSegmentHeads(t.segs, false);
  for (size_t k = 1; k < t.segs.size(); ++k) {
    size_t seq = FindCode(t.segs[k], 0, 0xB3);
    ASSERT_NE(seq, std::string::npos);
    // ExpectSegmentHeads proves only that some sequence header precedes the GOP; comparing 12
    // bytes also catches one with the wrong content.
    EXPECT_EQ(Bytes(t.segs[k].begin() + seq, t.segs[k].begin() + seq + 12), SequenceHeader());
  }
}

TEST(SmartSplit, VcdLengtheningAsksOnceAndNoLeavesNothing) {
  StreamLayout l;
  l.vcd = true;
  l.sequenceEveryGop = false;
  // With the GOP at the start of the payload, no bytes stand ahead of it that an inserted sequence
  // header could take over.
  l.gopAtPayloadStart = true;
  const std::string question =
      "WARNING:\n\nThere is no valid MPEG Sequence Header at one of the designated split points.\nThe resulting "
      "file segment may not play properly on all devices.\n\nDo you want to continue with the file split process?";
  {
    Split t;
    t.ui.answers = {Answer::No};
    // 3.5 MiB at 1 MiB per segment needs several cuts, yet the question may appear once, and a
    // single No ends the whole job.
    t.Run(MakeStream(3 * MiB + MiB / 2, l), 1024);
    EXPECT_EQ(t.ui.messages(), std::vector<std::string>{question});
    EXPECT_EQ(t.ui.shown()[0].def, DefaultButton::Second);
    // GoogleTest evaluates the streamed part only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(t.Others().empty()) << t.Others().front();
    EXPECT_TRUE(t.job.intermediateFile.empty());
    EXPECT_EQ(t.Completed(), -1);
  }
  {
    Split t;
    t.ui.answers = {Answer::Yes};
    t.Run(MakeStream(3 * MiB + MiB / 2, l), 1024);
    ASSERT_GE(t.segs.size(), 3u);
    EXPECT_EQ(t.ui.messages(), std::vector<std::string>{question});
    ExpectSegmentHeads(t.segs, true);
  }
}

TEST(SmartSplit, ExistingFirstSegmentAndNoLeavesItUntouched) {
  Split t;
  // Written before Run, so the name of segment 0 is already taken when the split starts.
  WriteFile(t.Segment(0), std::string("mine"));
  t.ui.answers = {Answer::No};
  t.Run(MakeStream(3 * MiB), 1024);
  ASSERT_EQ(t.ui.messages().size(), 1u);
  EXPECT_EQ(t.ui.messages()[0],
            "A file with the same name as the first split segment\nalready exists in the Destination Directory.\n\n"
            "Do you want to overwrite this file?\n\n" +
                t.Segment(0) + "\n");
  EXPECT_EQ(ReadFile(t.Segment(0)), Bytes({'m', 'i', 'n', 'e'}));
  EXPECT_EQ(t.Others().size(), 1u);
}

TEST(SmartSplit, AbortWhileWritingDeletesTheSegments) {
  Split t;
  // Sets the abort event from inside the progress callback, so the split is stopped midway. Such
  // an abort must be silent: no message and no SplitComplete.
  t.ui.onProgress = [&](const ProgressState& p) {
    if (p.position > 1500) t.job.abortEvent.Set();
  };
  t.Run(MakeStream(3 * MiB), 1024);
  EXPECT_TRUE(t.Others().empty());
  EXPECT_TRUE(t.ui.messages().empty());
  EXPECT_EQ(t.Completed(), -1);
}

TEST(SmartSplit, PreviewContractCancelAndAbort) {
  {
    Split t;
    t.job.preview = true;
    std::vector<PreviewRequest> seen;
    // Keeps a copy of each request and answers Cancel, which must not stop the job: the segments
    // are still written, with one preview for each cut and none for the last segment.
    t.ui.previewer = [&](PreviewRequest& r) {
      seen.push_back(r);
      return PreviewResult::Cancel;
    };
    Bytes src = MakeStream(2 * MiB + MiB / 2);
    t.Run(src, 1024);
    ASSERT_EQ(seen.size(), t.segs.size() - 1);
    for (size_t k = 0; k < seen.size(); ++k) {
      EXPECT_TRUE(seen[k].mpegMode);
      EXPECT_EQ(seen[k].segmentIndex, int(k));
      EXPECT_EQ(seen[k].pictureWidth, 320);
      EXPECT_EQ(seen[k].pictureArea, 320 * 240);
      EXPECT_DOUBLE_EQ(seen[k].frameRate, 25.0);
      // The planned end counts from where the segment really starts: a start at 1000000 plans an
      // end at 2048576.
      EXPECT_EQ(seen[k].plannedEndOffset, seen[k].startOffset + int64_t(MiB));
    }
    EXPECT_EQ(seen[0].startOffset, 0);
  }
  {  // A file no larger than a segment still gets one preview and one cut.
    Split t;
    t.job.preview = true;
    t.Run(MakeStream(900000), 1024);
    EXPECT_EQ(t.segs.size(), 2u);
  }
  {
    Split t;
    t.job.preview = true;
    // Unlike Cancel, Abort ends the job, marks it as aborted and leaves no segment behind.
    t.ui.previewer = [](PreviewRequest&) { return PreviewResult::Abort; };
    t.Run(MakeStream(3 * MiB), 1024);
    EXPECT_TRUE(t.Others().empty());
    EXPECT_TRUE(t.job.AbortRequested());
  }
}

TEST(SmartSplit, EndsNearTheSegmentStartStillAdvance) {
  // The preview asks for an end right after each segment's start, and GOPs
  // lie further apart than a segment: no segment may come out empty.
  for (size_t gopInterval : {size_t(300000), size_t(1600000)}) {
    Split t;
    StreamLayout l;
    l.gopInterval = gopInterval;
    // True for 300000 and false for 1600000: the first round tests ends picked by the previewer,
    // the second plain cuts where a span of 1048576 bytes may hold no GOP.
    t.job.preview = gopInterval < MiB;
    t.ui.previewer = [](PreviewRequest& r) {
      // An end 1000 bytes on lies far short of the next GOP 300000 bytes away; moved back to the
      // nearest earlier one, the cut would not advance.
      r.chosenEndOffset = r.startOffset + 1000;
      return PreviewResult::Ok;
    };
    t.Run(MakeStream(5 * MiB, l), 1024);
    ASSERT_GE(t.segs.size(), 2u) << t.ui.Dump();
    for (const Bytes& s : t.segs) EXPECT_GT(s.size(), 100u);
    SplitCheck c = CheckSegmentsGiveBackSource(t.segs, t.src, false, {}, SysCopy());
    EXPECT_TRUE(c.ok) << c.why;
  }
}

TEST(SmartSplit, UnattendedEndsThroughTheWorker) {
  Split t;
  t.job.autoRun = true;
  t.Run(MakeStream(2 * MiB + MiB / 2), 1024);
  EXPECT_GE(t.segs.size(), 2u);
  EXPECT_TRUE(t.job.unattendedSuccess);
  // An unattended run shows no SplitComplete: success is recorded in the job and the window gets a
  // ShutDown event.
  EXPECT_EQ(t.Completed(), -1);
  EXPECT_EQ(t.ui.events(), std::vector<WindowEvent>{WindowEvent::ShutDown});
}

TEST(SmartSplit, RefusedStreams) {
  struct Case {
    Bytes data;
    std::string message;
  };
  Bytes twoVideos = PackHeader();
  Append(twoVideos, SystemHeader({0xE0, 0xE1, 0xC0}));
  Bytes rest = MakeStream(200000);
  // Skips the normal stream's own 12-byte pack header and system header, as the ones built above
  // replace them. The second video stream, 0xE1, is thus declared in the system header, which is
  // enough for the refusal.
  twoVideos.insert(twoVideos.end(), rest.begin() + 12 + SysCopy().size(), rest.end());
  Bytes noVideo = PackHeader();
  Append(noVideo, SystemHeader({0xC0}));
  Append(noVideo, Filler(2 * MiB));
  const Case cases[] = {
      {twoVideos, "ERROR:\n\nMPEG file contains more than one video stream.\nSmart Split option cannot be used."},
      {noVideo, "ERROR:\n\nMPEG file does not contain any video streams.\nSmart Split option cannot be used."},
  };
  for (const Case& c : cases) {
    Split t;
    t.Run(c.data, 1024);
    EXPECT_EQ(t.ui.messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(t.Others().empty());
  }
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

TEST(SmartSplit, WriteFailuresAreFatalAndRemoveTheSegments) {
  struct Case {
    FileOp op;
    const char* name;  // the file the fault hits
    std::string messageStart;
    bool vcd = false;  // the VCD header file beside the source must go too
  };
  const Case cases[] = {
      {FileOp::Create, "movie_0001.mpg", "ERROR:\n\nUnable to open file segment:  "},
      {FileOp::Write, "movie_0001.mpg", "ERROR:\n\nRead/Write error on file:  "},
      {FileOp::Create, "movie_0000.mpg", "ERROR:\n\nUnable to open file segment:  ", true},
      {FileOp::Create, "movie_0001.mpg", "ERROR:\n\nUnable to open file segment:  ", true},
  };
  for (const Case& c : cases) {
    Split t;
    const std::string target = t.dir / c.name;
    StreamLayout l;
    l.vcd = c.vcd;
    SetFaultHook([&](FileOp op, const std::string& p) { return op == c.op && p == target ? EIO : 0; });
    EXPECT_THROW(t.Run(MakeStream(3 * MiB, l), 1024), FatalExitCalled);
    // Cleared before c and target, which the lambda holds by reference, go out of scope.
    SetFaultHook(nullptr);
    ASSERT_EQ(t.ui.messages().size(), 1u) << t.ui.Dump();
    // rfind from position 0 is a prefix test; the error text after the dash is left open.
    EXPECT_EQ(t.ui.messages()[0].rfind(c.messageStart + target + "  -  ", 0), 0u) << t.ui.messages()[0];
    EXPECT_TRUE(t.Others().empty()) << t.Others().front();
  }
}

// The VCD header file is opened again for each segment after the first;
// a failure there ends the process and leaves nothing behind.
TEST(SmartSplit, TheVcdHeaderFileFailingForASegmentIsFatal) {
  struct Case {
    FileOp op;
    std::string (*message)(const std::string& file, int err);
  };
  const Case cases[] = {
      {FileOp::Open, MpegTempFileOpenFailed},
      {FileOp::Read, MpegTempFileReadFailed},
  };
  for (const Case& c : cases) {
    Split t;
    const std::string header = t.path + ".tmp";
    StreamLayout l;
    l.vcd = true;
    // Creating and writing the header file still work, so the fault hits only when the file is
    // opened or read back for a segment.
    SetFaultHook([&](FileOp op, const std::string& p) { return op == c.op && p == header ? EIO : 0; });
    EXPECT_THROW(t.Run(MakeStream(3 * MiB, l), 1024), FatalExitCalled);
    SetFaultHook(nullptr);
    ASSERT_EQ(t.ui.messages().size(), 1u) << t.ui.Dump();
    EXPECT_EQ(t.ui.messages()[0], c.message(header, EIO));
    EXPECT_TRUE(t.Others().empty()) << t.Others().front();
  }
}

// Every read and seek of the source while the cuts are planned, failed in
// turn: the one message names the source, and nothing is left beside it (the
// VCD header file included). Most are fatal; those of the picture-rate scan
// end the job without ending the process.
TEST(SmartSplit, ASourceReadOrSeekFailingWhileTheCutsArePlanned) {
  struct Case {
    FileOp op;
    std::string (*message)(const std::string& file, int err);
  };
  const Case cases[] = {{FileOp::Read, MpegSourceReadFailed}, {FileOp::Seek, MpegSourceSeekFailed}};
  for (bool vcd : {false, true}) {
    StreamLayout l;
    l.vcd = vcd;
    const Bytes stream = MakeStream(3 * MiB, l);
    for (const Case& c : cases) {
      // A run without faults counts the source operations up to the creation of segment 0. The
      // loop below then fails them one at a time: a count of 10 gives ten more runs.
      int planning = 0;  // the operations before the first segment is made
      {
        Split t;
        bool writing = false;
        SetFaultHook([&](FileOp op, const std::string& p) {
          if (op == FileOp::Create && p == t.Segment(0)) writing = true;
          if (op == c.op && p == t.path && !writing) ++planning;
          return 0;
        });
        t.Run(stream, 1024);
        SetFaultHook(nullptr);
        ASSERT_GE(t.segs.size(), 2u) << t.ui.Dump();
      }
      ASSERT_GE(planning, 3);
      int fatal = 0;
      for (int failing = 1; failing <= planning; ++failing) {
        SCOPED_TRACE(::testing::Message() << "vcd " << vcd << ", operation " << int(c.op) << " #" << failing);
        Split t;
        int seen = 0;
        // ++seen is reached only when kind and path match, so other operations are not counted.
        // With failing at 3, two operations pass, the third gets EIO and later ones pass again.
        SetFaultHook(
            [&](FileOp op, const std::string& p) { return op == c.op && p == t.path && ++seen == failing ? EIO : 0; });
        // Both endings are allowed here, so a throw is counted, not demanded.
        try {
          t.Run(stream, 1024);
        } catch (const FatalExitCalled& e) {
          EXPECT_EQ(e.code, 1);
          ++fatal;
        }
        SetFaultHook(nullptr);
        EXPECT_EQ(t.ui.messages(), std::vector<std::string>{c.message(t.path, EIO)}) << t.ui.Dump();
        EXPECT_TRUE(t.Others().empty()) << t.Others().front();
        EXPECT_TRUE(t.job.intermediateFile.empty());
      }
      // Up to three operations may end the job without an exit: of 10, at least 7 must be fatal.
      EXPECT_GE(fatal, planning - 3);
    }
  }
}

TEST(SmartSplit, ASourceReadFailingWhileSegmentsAreWrittenIsFatal) {
  // The reads of a split follow from the stream alone, so the last one,
  // which the write phase makes, can be failed on purpose.
  const Bytes stream = MakeStream(4 * MiB, StreamLayout());
  // Counts the reads of planning and writing together, so in the second run the read with this
  // number is the last of the whole split.
  int reads = 0;
  {
    Split t;
    SetFaultHook([&](FileOp op, const std::string& p) {
      if (op == FileOp::Read && p == t.path) ++reads;
      return 0;
    });
    t.Run(stream, 1024);
    SetFaultHook(nullptr);
    ASSERT_EQ(t.Completed(), int(t.segs.size())) << t.ui.Dump();
    ASSERT_GE(t.segs.size(), 3u);
  }
  Split t;
  int seen = 0;
  SetFaultHook(
      [&](FileOp op, const std::string& p) { return op == FileOp::Read && p == t.path && ++seen == reads ? EIO : 0; });
  EXPECT_THROW(t.Run(stream, 1024), FatalExitCalled);
  SetFaultHook(nullptr);
  ASSERT_EQ(t.ui.messages().size(), 1u) << t.ui.Dump();
  // The wording is that of a failed segment write, but the path must be the source's.
  EXPECT_EQ(t.ui.messages()[0].rfind("ERROR:\n\nRead/Write error on file:  " + t.path + "  -  ", 0), 0u)
      << t.ui.messages()[0];
  EXPECT_TRUE(t.Others().empty()) << t.Others().front();
}

}  // namespace
}  // namespace tess::testing
