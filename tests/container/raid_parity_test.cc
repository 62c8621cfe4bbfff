/*
 * Splits random files with parity switched on and checks the files, header flags and messages that
 * result, in threaded and sequential runs. Each ParityJob owns a temporary directory and a
 * scripted front end: a test sets hooks and answers first, calls Split, then reads the outcome
 * from the front end and the disk. The tests cover the limits on segment count and open files, a
 * read failure and an abort. The last test drives CRaidParity directly, one chunk at a time.
 */
#include "container/raid_parity.h"
#include "app/core/worker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

#include "container/segment_set.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "platform/file_util.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::ReadFile;
using testing::ScriptedFrontEnd;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Compared whole by the refusal test and the failure test, so the wording must match the dialog to
// the character.
const char kKeepQuestion[] =
    "WARNING:\n\nRAID parity segment creation was not completed.\nRAID error correction will not be available for "
    "these file segments.\n\nWould you like to retain the split file segments without the RAID correction data?";

// Members are destroyed in reverse order: job goes before ui, which it points to, and dir goes
// last.
struct ParityJob {
  TempDir dir;
  ScriptedFrontEnd ui;
  JobRecord job;
  std::string source;
  explicit ParityJob(size_t size) {
    job.ui = &ui;
    job.CreateRAIDSegments.value = 1;
    source = dir / "movie.mpg";
    testing::WriteFile(source, testing::RandomBytes(size, 11));
  }
  // The hook is set through a free function and not held by the job, so it would stay in force for
  // the next test if a failed ASSERT left this one early.
  ~ParityJob() { SetFaultHook(nullptr); }
  std::string Name(int n) const { return BuildSegmentFileName(job, source, n); }
  // The result is 0 whatever happened; tests judge the split by the front end and by the files.
  int Split(uint32_t kb, bool threaded) {
    CSegmentSplitter s(job);
    s.sourcePath = source;
    s.tuning.threaded = threaded;
    ApplyOutcome(job, s.Split(kb), ui);
    return 0;
  }
  // Counts up from 0 and stops at the first missing number. The parity segment takes the number
  // after the last data segment, so it is counted too.
  int Count() const {
    int n = 0;
    while (testing::PathExists(Name(n))) ++n;
    return n;
  }
  // The source is in the same directory, so a split without leftovers gives Count() + 1.
  size_t Entries() const { return testing::ListDir(dir.path()).size(); }
};

// A file shorter than a header gives a default-constructed IndexHeader, so a failed read shows up
// only in the checks on its fields.
IndexHeader HeaderAt(const std::string& path) {
  IndexHeader h;
  Bytes b = ReadFile(path);
  if (b.size() >= kIndexHeaderSize) std::memcpy(h.bytes, b.data(), kIndexHeaderSize);
  return h;
}

TEST(RaidParity, OneSegmentIsRefusedAndKeptWithoutParityOnYes) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "sequential");
    // A 4 KB segment has room for about 3 KB after its header, so 1500 bytes make a single
    // segment.
    ParityJob p(1500);
    p.Split(4, threaded);  // default answer: Yes
    EXPECT_EQ(p.Count(), 1);
    EXPECT_EQ(p.Entries(), 2u) << "no parity file, no temporary left";
    auto shown = p.ui.shown();
    ASSERT_GE(shown.size(), 3u) << p.ui.Dump();
    EXPECT_EQ(shown[0].text,
              "ERROR:\n\nRAID parity segment creation is not possible\nwhen only one output segment exists.\n\n"
              "RAID error correction is DISABLED!");
    EXPECT_EQ(shown[0].icon, Icon::Warning);
    EXPECT_EQ(shown[1].text, kKeepQuestion);
    EXPECT_EQ(shown[1].buttons, Buttons::YesNo);
    EXPECT_EQ(shown[1].icon, Icon::Warning);
    EXPECT_EQ(shown[1].def, DefaultButton::First);
    EXPECT_EQ(shown[2].kind, "SplitComplete");
    EXPECT_EQ(shown[2].count, 1);
    IndexHeader h = HeaderAt(p.Name(0));
    // HF_RAID stays set beside HF_NO_PARITY: giving up the parity does not clear it. The header
    // CRC must match with both flags in place.
    EXPECT_EQ(h.Flags(), HF_RAID | HF_NO_PARITY);
    EXPECT_TRUE(h.CrcMatches());
    EXPECT_EQ(h.SegmentCount(), 1u);
    auto progress = p.ui.GetProgress();
    // The refusal must also leave the progress display cleared.
    EXPECT_EQ(progress.position, 0);
    EXPECT_EQ(progress.amountLine, "");
    EXPECT_EQ(progress.percentLine, "");

    ParityJob q(1500);
    q.ui.answers = {Answer::No};
    q.Split(4, threaded);
    EXPECT_EQ(q.Entries(), 1u) << "No deletes every segment";
  }
}

TEST(RaidParity, TwoThousandSegmentsAreTheLimit) {
  // 2 KB segments of the CRC form hold 1020 bytes each.
  struct Case {
    int segments;
    bool threaded;
  };
  for (Case c : {Case{2000, true}, Case{2000, false}, Case{2001, true}}) {
    SCOPED_TRACE(std::to_string(c.segments) + (c.threaded ? " threaded" : " sequential"));
    // All segments but the last are full: for 2000 that is 1999 * 1020 + 500 bytes, the last one
    // holding 500.
    ParityJob p(static_cast<size_t>(c.segments - 1) * 1020 + 500);
    p.Split(2, c.threaded);
    if (c.segments == 2000) {
      EXPECT_TRUE(p.ui.messages().empty()) << p.ui.Dump();
      // Data segments 0 to 1999, then the parity as number 2000.
      EXPECT_EQ(p.Count(), 2001);
      EXPECT_EQ(GetFileSize64(p.Name(2000)).value, 2048);
      // Parity byte k is the XOR of byte k of every data segment.
      Bytes parity = ReadFile(p.Name(2000));
      // Whole files are combined, headers included. The last data segment is shorter than 2048
      // bytes and counts as zeros past its end.
      Bytes x(2048, 0);
      for (int n = 0; n < 2000; ++n) {
        Bytes s = ReadFile(p.Name(n));
        for (size_t i = 0; i < s.size(); ++i) x[i] ^= s[i];
      }
      EXPECT_TRUE(parity == x);
      EXPECT_EQ(p.ui.shown().back().count, 2001);
    } else {
      ASSERT_GE(p.ui.messages().size(), 2u);
      EXPECT_EQ(p.ui.messages()[0],
                "ERROR:\n\nRAID parity segment creation is not possible\nwhen more than 2000 output segments "
                "exist.\n\nRAID error correction is DISABLED");
      // The same count as at the limit, but here all 2001 are data segments and none is parity.
      EXPECT_EQ(p.Count(), 2001);
      EXPECT_EQ(p.Entries(), 2002u);
      EXPECT_EQ(HeaderAt(p.Name(1)).Flags(), HF_RAID | HF_NO_PARITY);
    }
  }
}

TEST(RaidParity, MoreSegmentsThanTheOpenFileLimit) {
  // Many systems start processes with 1024 open files, fewer than the
  // 2000 segments allowed; a lower limit stands for that here.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1000) GTEST_SKIP() << "hard limit too low";
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "sequential");
    rlimit low = saved;
    low.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // 300 data segments, more than the 200 descriptors allowed; with the parity, 301 files.
    ParityJob p(299 * 1020 + 500);
    p.Split(2, threaded);
    // The limit holds for the whole process, so it is put back before the checks and the next
    // pass.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(p.ui.messages().empty()) << p.ui.Dump();
    EXPECT_EQ(p.Count(), 301);
  }
}

TEST(RaidParity, ReadFailureAndAbortLeaveNoParityFile) {
  for (bool threaded : {true, false}) {
    for (bool abort : {false, true}) {
      SCOPED_TRACE(std::string(threaded ? "threaded" : "sequential") + (abort ? " abort" : " read failure"));
      // Four full segments of 1020 bytes and one of 420 make numbers 0 to 4, so the parity would
      // be number 5.
      ParityJob p(4500);
      std::string seg2 = p.Name(2);
      std::string parityName = p.Name(5);
      if (abort) {
        // The abort waits until the status line names the parity file, so it strikes during parity
        // creation and not during the split.
        p.ui.onProgress = [&](const ProgressState& s) {
          if (s.statusLine == parityName) p.job.abortEvent.Set();
        };
      } else {
        SetFaultHook([&](FileOp op, const std::string& path) { return op == FileOp::Read && path == seg2 ? EIO : 0; });
      }
      p.ui.answers = {Answer::Yes};
      p.Split(2, threaded);
      SetFaultHook(nullptr);
      std::vector<std::string> expect;
      // An abort brings no error text of its own, only the question whether to keep the segments.
      if (!abort)
        expect.push_back("ERROR:\n\nUnable to read from file segment:  " + seg2 + "  -  " + GetSystemErrorText(EIO) +
                         "  \nRAID segment construction can not be performed");
      expect.push_back(kKeepQuestion);
      EXPECT_EQ(p.ui.messages(), expect);
      EXPECT_EQ(p.Count(), 5);
      EXPECT_EQ(p.Entries(), 6u);
      EXPECT_EQ(HeaderAt(p.Name(0)).Flags(), HF_RAID | HF_NO_PARITY);
      // After a failure segment 2 keeps HF_RAID alone and segment 0 carries the mark, unlike the
      // refusal above 2000 segments, where segment 1 is marked too.
      EXPECT_EQ(HeaderAt(p.Name(2)).Flags(), HF_RAID);
    }
  }
}

TEST(RaidParity, XorChunkReadsEverySourceAndPadsShortOnes) {
  TempDir dir;
  JobRecord job;
  Bytes a = testing::RandomBytes(3000, 1), b = testing::RandomBytes(1000, 2);
  testing::WriteFile(dir / "a", a);
  testing::WriteFile(dir / "b", b);
  CRaidParity parity(job);
  ASSERT_TRUE(parity.AllocateBuffers(2048));
  ASSERT_TRUE(parity.OpenSource(dir / "a", 0));
  ASSERT_TRUE(parity.OpenSource(dir / "b", 1));
  ASSERT_TRUE(parity.CreateOutput(dir / "out", 2));
  // The first chunk takes 2048 bytes of a and all 1000 of b, which sets eof for b. The second
  // takes the last 952 bytes of a, with b giving zeros. The expected -1 means that no source
  // failed.
  EXPECT_EQ(parity.XorChunk(2048), -1);
  EXPECT_TRUE(parity.table()[1].eof);
  ASSERT_TRUE(parity.WriteOutput(2048));
  EXPECT_EQ(parity.XorChunk(952), -1);
  ASSERT_TRUE(parity.WriteOutput(952));
  EXPECT_FALSE(parity.OpenSource(dir / "missing", 3));
  parity.deleteOnFailure = false;
  // Slot 2 is the output; it is closed before the file is read back.
  parity.table()[2].file.Close();
  Bytes out = ReadFile(dir / "out");
  ASSERT_EQ(out.size(), 3000u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], a[i] ^ (i < b.size() ? b[i] : 0)) << i;
}

}  // namespace
}  // namespace tess
