// A compressed set's blocks are read and inflated ahead on helper threads.
// Whatever the damage, the rebuild and the inspection must see exactly what
// the worker alone sees: the same output bytes, the same messages and
// dialogs in the same order, the same progress steps and the same report.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "app/cli/set_report.h"
#include "app/core/worker.h"
#include "job/job_record.h"
#include "tests/container/damage_cases.h"

namespace tess::testing {
namespace {

// What one run leaves behind, in a form two runs can be compared by. A rebuild fills completed and
// leaves report empty and verdict 0; an inspection fills report and verdict and leaves completed
// false.
struct Seen {
  bool completed = false;
  bool outputKept = false;
  std::vector<uint8_t> output;
  std::string shown;
  std::string progress;
  std::string report;
  int verdict = 0;
};

using Damager = std::function<void(Copy&, const Pristine&, ScriptedFrontEnd&, JobRecord&)>;

// Flattens the whole progress history into one line per state, so a step that is missing, repeated
// or out of order shows up as a plain text difference.
std::string ProgressText(const ScriptedFrontEnd& ui) {
  std::ostringstream out;
  for (const ProgressState& p : ui.progressHistory())
    out << p.rangeHigh << ' ' << p.position << ' ' << p.statusLine << '|' << p.amountLine << '|' << p.percentLine
        << '\n';
  return out.str();
}

// Runs one damage case on a fresh copy of the set, with the given number of helper threads (0
// leaves the worker alone). The damage is applied after the front end is attached and before any
// work starts, because a damager may also queue answers, watch the progress, install a fault hook
// or keep a reference to the job.
Seen RunOnce(const Pristine& p, const Damager& damage, int threads, bool inspect) {
  Copy copy(p);
  JobRecord job;
  job.inflateThreads = threads;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  damage(copy, p, ui, job);
  Seen seen;
  const std::string out = copy.dir / "rebuilt.bin";
  if (inspect) {
    std::ostringstream report;
    seen.verdict = VerifySet(job, copy.names[0], report);
    seen.report = report.str();
  } else {
    // The rebuilder is destroyed at the end of this block, before the hook is cleared and the
    // output is looked at.
    CSegmentRebuilder r(job, out);
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
    seen.completed = r.outcome() == CSegmentRebuilder::Outcome::Completed;
  }
  // The hook is not tied to this job: left in place, it would also see the reads below and those
  // of the next run.
  SetFaultHook(nullptr);
  ui.onProgress = nullptr;
  seen.outputKept = PathExists(out);
  if (seen.outputKept) seen.output = ReadFile(out);
  // Each run has its own directory.
  auto plain = [&](std::string t) {
    const std::string dir = copy.dir.path();
    for (size_t at; (at = t.find(dir)) != std::string::npos;) t.replace(at, dir.size(), "DIR");
    return t;
  };
  seen.shown = plain(ui.Dump());
  seen.progress = plain(ProgressText(ui));
  seen.report = plain(seen.report);
  return seen;
}

// Where the frame of segment seg's first block that is stored as a zlib
// stream starts, or 0.
size_t PackedFrame(const std::vector<uint8_t>& f) {
  // Walks the frames from the end of the 1024-byte header. A block whose stored length is not
  // below its raw length counts as stored raw, so its payload is rawLength bytes long: a raw block
  // of 65536 bytes at 1024 puts the next frame at 1024 + 12 + 65536 = 66572.
  for (size_t pos = 1024; pos + 12 <= f.size();) {
    CompressedFrame fr = CompressedFrame::Load(f.data() + pos);
    if (fr.storedLength < fr.rawLength) return pos;
    pos += 12 + fr.rawLength;
  }
  return 0;
}

// Damages a zlib stream but gives it a matching CRC: only inflating it can
// tell.
void SpoilStreamKeepCrc(const std::string& name) {
  auto b = ReadFile(name);
  const size_t frame = PackedFrame(b);
  // A failed ASSERT returns from this helper only. The caller's run then goes on with the file
  // unspoiled, though the test is already marked as failed.
  ASSERT_NE(frame, 0u);
  CompressedFrame fr = CompressedFrame::Load(b.data() + frame);
  b[frame + 12 + fr.storedLength / 2] ^= 0x5A;
  const uint32_t crc = Crc32(b.data() + frame + 12, fr.storedLength);
  // The CRC covers the stored bytes without their frame and sits in frame bytes 8 to 11, lowest
  // byte first: 0x11223344 is written as 44 33 22 11.
  for (int k = 0; k < 4; ++k) b[frame + 8 + size_t(k)] = uint8_t(crc >> (8 * k));
  WriteFile(name, b);
}

// Turns the copy into a set without parity: the file after the n data segments is deleted, and the
// first two headers get the flag that says there is none.
void DropParity(Copy& c, const Pristine& p) {
  DeleteFile(c.names[p.set.n]);
  for (int k = 0; k < 2; ++k) EditHeader(c.names[k], [](IndexHeader& h) { h.SetFlags(h.Flags() | HF_NO_PARITY); });
}

// Builds the damage cases as name and damager pairs. A damager is called once for each run, four
// times per layout, so state such as a counter or a "done" flag has to be created inside it; kept
// outside, it would carry over from the first run to the next.
std::vector<std::pair<std::string, Damager>> Cases() {
  std::vector<std::pair<std::string, Damager>> cases;
  cases.emplace_back("intact", [](Copy&, const Pristine&, ScriptedFrontEnd&, JobRecord&) {});
  for (const Damage& d : DamageTable()) {
    cases.emplace_back(d.name,
                       [d](Copy& c, const Pristine& p, ScriptedFrontEnd& ui, JobRecord&) { d.apply(c, p, ui, true); });
  }
  cases.emplace_back("zlib stream spoiled under a good CRC",
                     [](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) { SpoilStreamKeepCrc(c.names[1]); });
  cases.emplace_back("frame announcing more than a block, repaired",
                     [](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) {
                       // Bytes 2 and 6 of the frame lie in the two 4-byte lengths ahead of the
                       // CRC. In a little-endian length, bit 0x40 of the third byte weighs
                       // 0x400000, or 4 MiB.
                       FlipByte(c.names[2], 1024 + 2, 0x40);
                       FlipByte(c.names[2], 1024 + 6, 0x40);
                     });
  cases.emplace_back("two damaged blocks in one segment, warned once",
                     [](Copy& c, const Pristine& p, ScriptedFrontEnd&, JobRecord&) {
                       FlipByte(c.names[1], 1024 + 12 + 40);
                       FlipByte(c.names[1], InsideABlock(p.set, 1, true));
                     });
  cases.emplace_back("flipped block without parity", [](Copy& c, const Pristine& p, ScriptedFrontEnd&, JobRecord&) {
    DropParity(c, p);
    FlipByte(c.names[1], InsideABlock(p.set, 1, true));
  });
  cases.emplace_back("cut inside a block without parity, digest question answered Yes",
                     [](Copy& c, const Pristine& p, ScriptedFrontEnd& ui, JobRecord&) {
                       DropParity(c, p);
                       Truncate(c.names[2], InsideABlock(p.set, 2, true));
                       ui.answers.push_back(Answer::Yes);
                     });
  cases.emplace_back("cut inside a frame without parity",
                     [](Copy& c, const Pristine& p, ScriptedFrontEnd&, JobRecord&) {
                       DropParity(c, p);
                       // Leaves 5 of the first frame's 12 bytes.
                       Truncate(c.names[1], 1024 + 5);
                     });
  // Segment 0002 is opened, read and hashed ahead while the loop is still
  // in 0001: whatever the loop then finds there, it goes its own way.
  cases.emplace_back(
      "first block after a segment change repaired from parity",
      [](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) { FlipByte(c.names[2], 1024 + 12 + 40); });
  cases.emplace_back("first frame after a segment change damaged",
                     [](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) { FlipByte(c.names[2], 1024 + 2); });
  cases.emplace_back("next segment taken away while read ahead",
                     [](Copy& c, const Pristine&, ScriptedFrontEnd& ui, JobRecord&) {
                       // The flag is shared through a pointer because the callback may be copied
                       // and cannot change its own captures. It is set only once the deletion
                       // succeeds, so a failed one is tried again at the next progress step in
                       // 0001.
                       auto taken = std::make_shared<bool>(false);
                       ui.onProgress = [taken, watch = c.names[1], gone = c.names[2]](const ProgressState& s) {
                         if (s.statusLine == watch && !*taken) *taken = DeleteFile(gone).ok();
                       };
                       ui.segmentErrors.push_back(SegmentChoice::Rebuild);
                     });
  cases.emplace_back("next segment replaced by a damaged copy while read ahead",
                     [](Copy& c, const Pristine& p, ScriptedFrontEnd& ui, JobRecord&) {
                       auto done = std::make_shared<bool>(false);
                       const size_t at = InsideABlock(p.set, 2, true);
                       ui.onProgress = [done, at, watch = c.names[1], seg = c.names[2]](const ProgressState& s) {
                         if (s.statusLine != watch || *done) return;
                         *done = true;
                         auto bytes = ReadFile(seg);
                         bytes[at] ^= 0x01;
                         // The damaged copy is written beside the segment and renamed over it. A
                         // reader that already has the old file open keeps the good bytes, while a
                         // later open by name gets the damaged ones; writing in place would change
                         // both.
                         WriteFile(seg + ".new", bytes);
                         ::rename((seg + ".new").c_str(), seg.c_str());
                       };
                     });
  cases.emplace_back("next segment cannot be opened", [](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) {
    // The hook's result is the error to report, and 0 lets the call through. It matches by path,
    // so opening 0002 fails on whichever thread tries it.
    SetFaultHook(
        [path = c.names[2]](FileOp op, const std::string& p) { return op == FileOp::Open && p == path ? EACCES : 0; });
  });
  for (Answer answer : {Answer::Yes, Answer::No}) {
    cases.emplace_back(
        std::string("segment digest wrong before one hashed ahead, ") + (answer == Answer::Yes ? "Yes" : "No"),
        [answer](Copy& c, const Pristine&, ScriptedFrontEnd& ui, JobRecord&) {
          // Only 0001's own check fails: 0002's digest, over
          // bytes hashed ahead and then taken back, must not.
          EditHeader(c.names[1], [](IndexHeader& h) {
            uint8_t d[16];
            std::memcpy(d, h.RunningDigest(), 16);
            d[3] ^= 0x10;
            h.SetRunningDigest(d);
          });
          ui.answers.push_back(answer);
        });
  }
  cases.emplace_back("abort as a segment read ahead starts",
                     [](Copy& c, const Pristine&, ScriptedFrontEnd& ui, JobRecord& job) {
                       ui.onProgress = [&job, watch = c.names[2]](const ProgressState& s) {
                         if (s.statusLine == watch) job.abortEvent.Set();
                       };
                     });
  cases.emplace_back("abort midway", [](Copy&, const Pristine&, ScriptedFrontEnd& ui, JobRecord& job) {
    ui.onProgress = [&job](const ProgressState& s) {
      if (s.position > 2000) job.abortEvent.Set();
    };
  });
  // The first read of segment 0002 (its header, read ahead), the fifth (a
  // frame) and the sixth (a payload) fail, or come up short.
  for (int fault : {EIO, -1}) {
    for (int nth : {1, 5, 6}) {
      cases.emplace_back("read " + std::to_string(nth) + (fault == EIO ? " fails" : " comes up short"),
                         [fault, nth](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) {
                           // Atomic, since reads may come from the helper threads as well as the
                           // worker.
                           auto reads = std::make_shared<std::atomic<int>>(0);
                           SetFaultHook([=, path = c.names[2]](FileOp op, const std::string& p) {
                             // The operation and path are tested first, so only reads of 0002 are
                             // counted. Just one read is hit: with nth 5, reads 1 to 4 pass, the
                             // fifth gets the fault and the sixth passes again.
                             return op == FileOp::Read && p == path && ++*reads == nth ? fault : 0;
                           });
                         });
    }
  }
  return cases;
}

class ParallelInflate : public ::testing::TestWithParam<Layout> {};

TEST_P(ParallelInflate, SeesWhatTheWorkerAloneSees) {
  Pristine p(GetParam());
  // With four data segments, 0001 and 0002, which most cases here damage, are neither the first
  // nor the last.
  ASSERT_GE(p.set.n, 4);
  for (const auto& [name, damage] : Cases()) {
    SCOPED_TRACE(name);
    for (bool inspect : {false, true}) {
      SCOPED_TRACE(inspect ? "inspection" : "rebuild");
      const Seen alone = RunOnce(p, damage, 0, inspect);
      const Seen ahead = RunOnce(p, damage, 3, inspect);
      EXPECT_EQ(alone.completed, ahead.completed);
      EXPECT_EQ(alone.outputKept, ahead.outputKept);
      EXPECT_TRUE(alone.output == ahead.output);
      EXPECT_EQ(alone.shown, ahead.shown);
      EXPECT_EQ(alone.progress, ahead.progress);
      EXPECT_EQ(alone.report, ahead.report);
      EXPECT_EQ(alone.verdict, ahead.verdict);
      // Two runs that both missed the fault would agree as well, so the read error itself has to
      // be seen. The inspection is left out of this check.
      if (name.find(" fails") != std::string::npos && !inspect) {
        EXPECT_NE(ahead.shown.find("Read/Write error on file:"), std::string::npos) << ahead.shown;
      }
      // Equal results could also be equal failures; the intact set ties them to the source bytes.
      if (name == "intact" && !inspect) {
        EXPECT_TRUE(ahead.completed);
        EXPECT_TRUE(ahead.output == p.data);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ParallelInflate, ::testing::Values(Layout{true, 200}, Layout{true, 1500}), LayoutName);

// The spoiled stream really reaches zlib on both paths.
TEST(ParallelInflate, SpoiledStreamEndsWithTheZlibMessage) {
  Pristine p(Layout{true, 1500});
  // Only the run with helpers is made here. The comparison test has the same case in the same
  // layout, which holds the worker alone to the same message.
  const Seen ahead = RunOnce(
      p, [](Copy& c, const Pristine&, ScriptedFrontEnd&, JobRecord&) { SpoilStreamKeepCrc(c.names[1]); }, 3, false);
  EXPECT_NE(ahead.shown.find("\n\nZLIB Internal error. Data decompression failed!"), std::string::npos) << ahead.shown;
  EXPECT_FALSE(ahead.outputKept);
}

}  // namespace
}  // namespace tess::testing
