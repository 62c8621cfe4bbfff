// Parity repairs: every kind of damage a set can take, in CRC-framed and
// compressed sets with segments below and above 1 MiB. Each case rebuilds
// bit-exact, leaves the segments as they were (except a recreated missing
// file, identical to the lost one) and set inspection agrees with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "app/cli/set_report.h"
#include "app/core/worker.h"
#include "container/segment_rebuilder.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "tests/container/damage_cases.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

// Damages copies of a generated segment set, runs CSegmentRebuilder or the inspection on them, and
// checks the output bytes, the dialogs and the files left on disk. The usual order is to copy the
// Pristine set, damage the copy, script the answers in ScriptedFrontEnd and then run, with a
// snapshot in between where files are compared. Parity is an XOR across the segments, so it can
// restore a byte offset only while a single segment is bad there. Many of the failing cases break
// that rule or take the parity away.
class RecoveryTable : public ::testing::TestWithParam<Layout> {};

// Each damage is applied twice, to two fresh copies, because the rebuild may recreate or move
// files and the inspection must meet the same starting state.
TEST_P(RecoveryTable, EveryDamageRebuildsExactlyAndInspectionAgrees) {
  const Layout layout = GetParam();
  Pristine pristine(layout);
  ASSERT_GE(pristine.set.n, 4);
  for (const Damage& d : DamageTable()) {
    SCOPED_TRACE(d.name);
    // The rebuild.
    {
      Copy copy(pristine);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      int recreated = d.apply(copy, pristine, ui, layout.compress);
      // Taken after the damage, so the later comparison shows only what the rebuild itself
      // changed.
      auto before = copy.Snapshot();
      std::string out = copy.dir / "rebuilt.bin";
      {
        // The inner block ends the rebuilder's life before the output file is read back.
        CSegmentRebuilder r(job, out);
        ApplyOutcome(job, r.Rebuild(copy.base), ui);
        EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
      }
      // Detaches any progress handler the damage installed, so it cannot act during the checks.
      ui.onProgress = nullptr;
      EXPECT_TRUE(ReadFile(out) == pristine.data);
      auto after = copy.Snapshot();
      // The output lies in the same directory as the segments and would otherwise count as a
      // change.
      after.erase("rebuilt.bin");
      // A value of 0 or more is the index of a segment the rebuild has to recreate. It is compared
      // with the pristine bytes first, then copied into the earlier snapshot so that the
      // comparison of the whole directory still covers the other files.
      if (recreated >= 0) {
        std::string name = FileNamePart(copy.names[recreated]);
        ASSERT_TRUE(after.count(name));
        EXPECT_TRUE(after[name] == pristine.set.files[recreated]);
        before[name] = after[name];
      }
      // For these damages the file of segment 0 is expected to be gone from its old name
      // afterwards.
      if (d.moved) before.erase(FileNamePart(copy.names[0]));
      EXPECT_TRUE(before == after) << "segments changed on disk";
      auto shown = ui.shown();
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().kind, "RebuildComplete");
    }
    // The inspection of the same damage: the same verdict, nothing written.
    {
      Copy copy(pristine);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      d.apply(copy, pristine, ui, layout.compress);
      auto before = copy.Snapshot();
      std::ostringstream report;
      // VerifySet returns 0 for a set that can be rebuilt and 1 for one that cannot, as the limit
      // cases below expect.
      EXPECT_EQ(VerifySet(job, copy.names[0], report), 0) << report.str() << ui.Dump();
      ui.onProgress = nullptr;
      auto after = copy.Snapshot();
      if (d.moved) before.erase(FileNamePart(copy.names[0]));
      EXPECT_TRUE(before == after) << "inspection changed files";
      // A damage may bring its own word for the report; without one, the word follows from the
      // expected finding.
      EXPECT_NE(report.str().find(d.word ? d.word : FindingWord(d.expect)), std::string::npos) << report.str();
      EXPECT_NE(report.str().find("verdict: the set rebuilds exactly"), std::string::npos) << report.str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, RecoveryTable,
                         ::testing::Values(Layout{false, 200}, Layout{false, 1500}, Layout{true, 200},
                                           Layout{true, 1500}),
                         LayoutName);

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

// Differs from kHeaderMultiple only in its last sentence. Both are needed because the final
// message is compared in full, not by its beginning.
const std::string kBlockMultiple =
    "ERROR:\n\nRAID reconstruction of corrupted file data was not successful.\nData errors exist in multiple file "
    "segments.\n\nApplication will not be terminated.";
const std::string kHeaderMultiple =
    "ERROR:\n\nRAID reconstruction of corrupted file data was not successful.\nData errors exist in multiple file "
    "segments.";

// One set beyond repair. The damage function also scripts the answers to the questions it will
// raise, and lastMessage is a function because the text can contain file names known only once the
// copy exists.
struct Unsaveable {
  const char* name;
  bool compress;
  bool parity;  // false: the set is marked HF_NO_PARITY
  std::function<void(Copy&, ScriptedFrontEnd&)> damage;
  std::function<std::string(const Copy&)> lastMessage;
};

// Flips the same bits of the first frame of a segment.
void SpoilFirstFrame(const std::string& name, bool lengthsOnly) {
  if (lengthsOnly) {
    // Byte 2 of a little-endian length counts in units of 65536, so bit 0x40 is worth 64 * 65536 =
    // 4194304. A frame of at most 1 MiB has that bit clear, so the flip adds.
    FlipByte(name, 1024 + 2, 0x40);  // rawLength + 4 MiB
    FlipByte(name, 1024 + 6, 0x40);  // storedLength + 4 MiB
  } else {
    // Offset 1086 lies past the 12-byte header of a compressed frame and past the 4-byte one of a
    // CRC frame.
    FlipByte(name, 1024 + 12 + 50);  // payload, in either form
  }
}

TEST(RecoveryLimits, UnsaveableSetsEndWithTheirMessageAndChangeNothing) {
  std::vector<Unsaveable> cases = {
      {"double damage at the same offset", false, true,
       [](Copy& c, ScriptedFrontEnd&) {
         // With two segments bad at offset 5000, the XOR of the others and the parity yields only
         // the two lost bytes combined, not either one.
         FlipByte(c.names[1], 5000);
         FlipByte(c.names[2], 5000);
       },
       [](const Copy&) { return kBlockMultiple; }},
      {"two frames announcing more than 1 MiB at the same offset", true, true,
       [](Copy& c, ScriptedFrontEnd&) {
         // Both length fields are spoiled in both segments, so neither frame can serve as a source
         // for the other.
         SpoilFirstFrame(c.names[1], true);
         SpoilFirstFrame(c.names[2], true);
       },
       [](const Copy&) { return kBlockMultiple; }},
      {"two segments missing", false, true,
       [](Copy& c, ScriptedFrontEnd& ui) {
         // Segment 1 is the one whose reconstruction is accepted. It needs all the others as
         // sources, so the message names segment 2.
         DeleteFile(c.names[1]);
         DeleteFile(c.names[2]);
         ui.segmentErrors.push_back(SegmentChoice::Rebuild);
       },
       [](const Copy& c) {
         return "ERROR:\n\nUnable to open file segment:  " + c.names[2] + "  -  " + GetSystemErrorText(ENOENT) +
                "  \nRAID segment reconstruction can not be performed";
       }},
      {"missing segment and a damaged header elsewhere", false, true,
       [](Copy& c, ScriptedFrontEnd& ui) {
         DeleteFile(c.names[1]);
         // Offset 0x100 is inside the 1024-byte header, which has to serve as a source for the
         // header of the missing segment.
         FlipByte(c.names[3], 0x100);
         ui.segmentErrors.push_back(SegmentChoice::Rebuild);
       },
       [](const Copy&) { return kHeaderMultiple; }},
      {"two damaged headers", true, true,
       [](Copy& c, ScriptedFrontEnd&) {
         // Both headers are hit at the same offset. The message names the first of them.
         FlipByte(c.names[1], 0x200);
         FlipByte(c.names[2], 0x200);
       },
       [](const Copy& c) {
         return "ERROR:\n\nThis segment file is either corrupted and non-repairable\nor was not originally created "
                "by Tessaline:\n\n" +
                c.names[1] + "\n\nRebuild process can not continue.";
       }},
      {"damaged block, parity segment missing", false, true,
       [](Copy& c, ScriptedFrontEnd&) {
         // The block in segment 1 could be repaired, but the last name is the parity segment and
         // the repair cannot do without it.
         FlipByte(c.names[1], 5000);
         DeleteFile(c.names.back());
       },
       [](const Copy& c) {
         return "ERROR:\n\nUnable to locate file segment:   " + c.names.back() +
                "\n\nIf this file is on a removable disk it must be copied to a system hard drive \nbefore the "
                "RAID data reconstruction process can begin.";
       }},
      {"no parity: segment 0000 missing", false, false,
       [](Copy& c, ScriptedFrontEnd& ui) {
         DeleteFile(c.names[0]);
         // Choosing to rebuild does not help here: without parity there is nothing to recreate the
         // segment from.
         ui.segmentErrors.push_back(SegmentChoice::Rebuild);
       },
       [](const Copy&) { return std::string("RAID reconstruction of missing file segment was not possible.  "); }},
      {"no parity: later segment missing", true, false,
       [](Copy& c, ScriptedFrontEnd& ui) {
         DeleteFile(c.names[2]);
         // The question itself is the last text shown, since cancelling it adds no further
         // message.
         ui.answers.push_back(Answer::Cancel);
       },
       [](const Copy& c) {
         return "ERROR:\n\nUnable to locate file segment:   " + c.names[2] +
                "\nIf this file is on a removable disk it should be inserted now.";
       }},
      {"no parity: damaged block", true, false, [](Copy& c, ScriptedFrontEnd&) { SpoilFirstFrame(c.names[1], false); },
       [](const Copy& c) {
         return "ERROR:  \n\nCRC error in data block. Data is corrupted in file segment - " + c.names[1] +
                "\nFile reconstruction is not possible.";
       }},
      {"no parity: frame announcing more than 1 MiB", true, false,
       [](Copy& c, ScriptedFrontEnd&) { SpoilFirstFrame(c.names[1], true); },
       [](const Copy& c) {
         return "ERROR:  \n\nCRC error in data block. Data is corrupted in file segment - " + c.names[1] +
                "\nFile reconstruction is not possible.";
       }},
  };
  // Sets are built on first use and shared by all cases with the same form and parity, keyed by
  // (compress, parity). Cases damage only their own Copy, so sharing does not let one affect the
  // next.
  std::map<std::pair<bool, bool>, std::unique_ptr<Pristine>> sets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexing the map inserts an empty pointer for a new key, and the reference lets the code
    // below fill that entry in place.
    auto& p = sets[{c.compress, c.parity}];
    if (!p) {
      p = std::make_unique<Pristine>(Layout{c.compress, 200});
      if (!c.parity) {
        // Keep the segments, drop the parity, mark the set.
        DeleteFile(p->set.names.back());
        p->set.files.pop_back();
        for (int k = 0; k < 2; ++k) {
          EditHeader(p->set.names[k], [](IndexHeader& h) { h.SetFlags(h.Flags() | HF_NO_PARITY); });
          // The bytes held in memory are reloaded so that they match the edited header on disk.
          p->set.files[k] = ReadFile(p->set.names[k]);
        }
      }
    }
    // First pass rebuilds, second inspects. Each gets a new copy and a newly scripted front end,
    // so no answer or file change carries over.
    for (int inspect = 0; inspect < 2; ++inspect) {
      Copy copy(*p);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      c.damage(copy, ui);
      auto before = copy.Snapshot();
      std::string out = copy.dir / "rebuilt.bin";
      std::ostringstream report;
      if (inspect) {
        EXPECT_EQ(VerifySet(job, copy.names[0], report), 1) << report.str();
        EXPECT_NE(report.str().find("verdict: the set cannot be rebuilt"), std::string::npos) << report.str();
        // The report holds the same reason as the dialog, but condensed, so the expected text has
        // to pass through CondenseMessage too.
        EXPECT_NE(report.str().find(CondenseMessage(c.lastMessage(copy))), std::string::npos)
            << report.str() << "\n"
            << CondenseMessage(c.lastMessage(copy));
      } else {
        CSegmentRebuilder r(job, out);
        ApplyOutcome(job, r.Rebuild(copy.base), ui);
        EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Stopped);
      }
      if (!inspect) {
        auto shown = ui.shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().text, c.lastMessage(copy)) << ui.Dump();
        EXPECT_EQ(shown.back().icon, Icon::Error);
      }
      // The snapshot covers the whole directory, so a partial rebuilt.bin left behind fails here
      // as well.
      EXPECT_TRUE(copy.Snapshot() == before) << "files changed or left behind";
    }
  }
}

TEST(RecoveryLimits, OversizedFrameIsRepairedAndWarningsFollowAutoRun) {
  Pristine p(Layout{true, 200});
  Copy copy(p);
  // Two segments are damaged, yet both can be repaired: one in its first frame from offset 1024
  // on, the other at 0x80 in its header, so no offset is bad twice.
  SpoilFirstFrame(copy.names[1], true);
  FlipByte(copy.names[2], 0x80);  // a header
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  job.autoRun = true;
  std::string out = copy.dir / "rebuilt.bin";
  {
    CSegmentRebuilder r(job, out);
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
    EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
  }
  EXPECT_TRUE(ReadFile(out) == p.data);
  // Unattended: the header warning only.
  auto msgs = ui.messages();
  ASSERT_EQ(msgs.size(), 1u) << ui.Dump();
  EXPECT_EQ(msgs[0], "WARNING:  \n\nCRC error in Index Header. Data is corrupted in file segment - " + copy.names[2] +
                         "\nRAID data recovery will now begin.");
  // Having shown a warning must not cost the unattended run its success mark.
  EXPECT_TRUE(job.unattendedSuccess.load());
}

TEST(RecoveryLimits, BlockWarningOncePerSegmentRun) {
  // Three blocks per segment; repairs must not overlap in their byte ranges.
  Pristine p(Layout{false, 3000}, 14000000);
  Copy copy(p);
  // A full CRC-framed block is 4 bytes of frame header plus 1 MiB of data, 1048580 bytes, and
  // block i starts at 1024 + i * block.
  const size_t block = 4 + 1048576;
  // The three flips land at 1038, 1049618 and 2098198, in the first, second and third block.
  // Segments 1 and 3 are therefore never bad in the same block, and parity can restore each.
  FlipByte(copy.names[1], 1024 + 4 + 10);
  FlipByte(copy.names[1], 1024 + block + 4 + 10);
  FlipByte(copy.names[3], 1024 + 2 * block + 4 + 10);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  std::string out = copy.dir / "rebuilt.bin";
  {
    CSegmentRebuilder r(job, out);
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
  }
  EXPECT_TRUE(ReadFile(out) == p.data);
  // One warning for segment 1; its short last block clears the note, so
  // segment 3 warns again.
  auto msgs = ui.messages();
  // Three repairs but two warnings: the second bad block of segment 1 is repaired without another
  // message.
  ASSERT_EQ(msgs.size(), 2u) << ui.Dump();
  EXPECT_EQ(msgs[0], "WARNING:  \n\nCRC error in data block. Data is corrupted in file segment - " + copy.names[1] +
                         "\nRAID data recovery will now begin.");
  EXPECT_EQ(msgs[1], "WARNING:  \n\nCRC error in data block. Data is corrupted in file segment - " + copy.names[3] +
                         "\nRAID data recovery will now begin.");
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

// Interrupts the recreation of segment 2 in two ways: variant 0 sets the abort event from the
// progress display, variant 1 makes a source segment fail to read. Either way neither the
// half-made segment nor the output may remain.
TEST(Reconstruction, AbortOrReadFailureRemovesThePartialSegment) {
  Pristine p(Layout{false, 1500});
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    Copy copy(p);
    DeleteFile(copy.names[2]);
    JobRecord job;
    ScriptedFrontEnd ui;
    job.ui = &ui;
    ui.segmentErrors.push_back(SegmentChoice::Rebuild);
    std::string lost = copy.names[2];
    bool sawRange = false;
    if (variant == 0) {
      ui.onProgress = [&](const ProgressState& s) {
        // The status line carrying the lost segment's name tells that its recreation is under way,
        // so the abort arrives in the middle of it.
        if (s.statusLine == lost) {
          // The reconstruction shows its own range: the lost segment's KB.
          sawRange = s.rangeHigh == int64_t(p.set.files[2].size() / 1024);
          job.abortEvent.Set();
        }
      };
    } else {
      // The hook captures by value, so the count sits behind a shared pointer that every copy of
      // the hook refers to.
      auto reads = std::make_shared<int>(0);
      std::string source = copy.names[3];
      SetFaultHook([=](FileOp op, const std::string& path) {
        // The count rises only for reads of this one file, because the conditions before it
        // short-circuit. The first read succeeds and the second returns EIO.
        return op == FileOp::Read && path == source && ++*reads == 2 ? EIO : 0;
      });
    }
    std::string out = copy.dir / "rebuilt.bin";
    {
      CSegmentRebuilder r(job, out);
      ApplyOutcome(job, r.Rebuild(copy.base), ui);
      EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Stopped);
    }
    // The hook is not tied to the rebuilder or the front end, so it has to be cleared before the
    // next variant or test.
    SetFaultHook({});
    ui.onProgress = nullptr;
    EXPECT_FALSE(PathExists(lost));
    EXPECT_FALSE(PathExists(out));
    if (variant == 0) {
      EXPECT_TRUE(sawRange);
    } else {
      EXPECT_EQ(ui.messages().back(), "ERROR:\n\nUnable to read from file segment:  " + copy.names[3] + "  -  " +
                                          GetSystemErrorText(EIO) +
                                          "  \nRAID segment reconstruction can not be performed");
    }
  }
}

TEST(Reconstruction, RecomputedLengthBeyondTheParityIsRefused) {
  // A header that passes its CRC but claims more bytes than the parity
  // segment has: recreating it would only add zeros.
  Pristine p(Layout{false, 200});
  Copy copy(p);
  IndexHeader h;
  std::memcpy(h.bytes, p.set.files[1].data(), kIndexHeaderSize);
  IndexHeader longer = h;
  longer.SetSegmentLength(h.SegmentLength() + 8 * 1048576);
  // The CRC has to be renewed before the XOR below, or the recreated header would fail its check
  // and the length would not be what stops the rebuild.
  longer.UpdateCrc();
  std::vector<uint8_t> parity = p.set.files[p.set.n];
  // Since the parity is an XOR, replacing h by longer in segment 1 changes it by h ^ longer.
  // Solving for the missing header then yields longer exactly, as parity ^ h ^ longer cancels h
  // out.
  for (size_t k = 0; k < kIndexHeaderSize; ++k) parity[k] ^= h.bytes[k] ^ longer.bytes[k];
  WriteFile(copy.names[p.set.n], parity);
  DeleteFile(copy.names[1]);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  ui.segmentErrors.push_back(SegmentChoice::Rebuild);
  std::string out = copy.dir / "rebuilt.bin";
  {
    CSegmentRebuilder r(job, out);
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
    EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Stopped);
  }
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_EQ(ui.messages().back(),
            "ERROR:\n\nRAID reconstruction of corrupted file data was not successful.\nData errors exist in multiple "
            "file segments.");
  // The refusal must also leave no recreated segment behind.
  EXPECT_FALSE(PathExists(copy.names[1]));
  EXPECT_FALSE(PathExists(out));
}

TEST(Reconstruction, ProgressIsRestoredAfterTheRecreatedSegment) {
  Pristine p(Layout{false, 200});
  Copy copy(p);
  DeleteFile(copy.names[1]);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  ui.segmentErrors.push_back(SegmentChoice::Rebuild);
  {
    CSegmentRebuilder r(job, copy.dir / "rebuilt.bin");
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
  }
  // Before the recreated segment is read, the display is back on the
  // rebuild's range and segment 0's line.
  auto h = ui.progressHistory();
  // The history is read in two steps: skip to the first entry showing segment 1, which is its
  // recreation, then past that run. The entry that follows must be the restored display. The
  // checks on k keep h[k] inside the history.
  size_t k = 0;
  while (k < h.size() && h[k].statusLine != copy.names[1]) ++k;
  ASSERT_LT(k, h.size());
  while (k < h.size() && h[k].statusLine == copy.names[1]) ++k;
  ASSERT_LT(k, h.size());
  EXPECT_EQ(h[k].statusLine, copy.names[0]);
  // The rebuild's range is the size of the whole original in KB, not that of one segment.
  EXPECT_EQ(h[k].rangeHigh, int64_t(p.data.size() / 1024));
  auto msgs = ui.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "RAID reconstruction of missing file segment will now begin.  ");
  EXPECT_EQ(msgs[1],
            "RAID reconstruction of missing file segment completed successfully. \nOriginal file rebuild process "
            "will now continue.");
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

// Frames that say nothing useful: zeroed, or cut in half by the end of the file.
TEST(DamagedFrames, ZeroedOrCutFramesAreRepairedOrReported) {
  Pristine p(Layout{true, 1500});
  // Offset of the second frame in segment 1: the header, the first frame's 12 bytes and its
  // payload, which takes the smaller of the two lengths. With rawLength 1048576 and storedLength
  // 300000 this is 1024 + 12 + 300000 = 301036.
  const size_t second = [&] {
    CompressedFrame f = CompressedFrame::Load(p.set.files[1].data() + 1024);
    size_t len = f.storedLength < f.rawLength ? f.storedLength : f.rawLength;
    return 1024 + 12 + len;
  }();
  // Ensures that a full 12-byte frame header exists at that place to be zeroed or cut.
  ASSERT_LT(second + 12, p.set.files[1].size());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // The order counts: the part without parity below picks the first two cases by index.
  std::vector<Case> cases = {
      {"zeroed frame",
       [&](const std::string& f) {
         auto b = ReadFile(f);
         // Clears only the 12 bytes of the frame header; the payload behind it stays intact.
         std::fill(b.begin() + long(second), b.begin() + long(second) + 12, 0);
         WriteFile(f, b);
       }},
      {"cut inside a frame", [&](const std::string& f) { Truncate(f, second + 5); }},
      {"cut at a block boundary", [&](const std::string& f) { Truncate(f, second); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy(p);
    c.damage(copy.names[1]);
    JobRecord job;
    ScriptedFrontEnd ui;
    job.ui = &ui;
    {
      CSegmentRebuilder r(job, copy.dir / "rebuilt.bin");
      ApplyOutcome(job, r.Rebuild(copy.base), ui);
      EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
    }
    EXPECT_TRUE(ReadFile(copy.dir / "rebuilt.bin") == p.data);
  }
  // Without parity the zeroed frame is a CRC error; the cut frame reaches
  // the segment digest question.
  Copy copy(p);
  // Index n is the parity segment, as the data segments are numbered from 0 to n - 1.
  DeleteFile(copy.names[p.set.n]);
  for (int k = 0; k < 2; ++k) EditHeader(copy.names[k], [](IndexHeader& h) { h.SetFlags(h.Flags() | HF_NO_PARITY); });
  for (int variant = 0; variant < 2; ++variant) {
    // This copy serves as the template without parity. Each variant damages a new set written from
    // it in a directory of its own.
    TempDir other;
    std::string base = other / "clip.bin";
    for (int k = 0; k < p.set.n; ++k) WriteFile(SegmentName(base, k), ReadFile(copy.names[k]));
    cases[variant].damage(SegmentName(base, 1));
    JobRecord job;
    ScriptedFrontEnd ui;
    job.ui = &ui;
    {
      CSegmentRebuilder r(job, other / "rebuilt.bin");
      ApplyOutcome(job, r.Rebuild(base), ui);
    }
    auto last = ui.messages().back();
    if (variant == 0)
      EXPECT_EQ(last, "ERROR:  \n\nCRC error in data block. Data is corrupted in file segment - " +
                          SegmentName(base, 1) + "\nFile reconstruction is not possible.");
    else
      EXPECT_EQ(last.rfind("WARNING:\n\nThe MD5 signature for the following file segment is incorrect:", 0), 0u)
          << last;
    EXPECT_FALSE(PathExists(other / "rebuilt.bin"));
  }
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

TEST(RecoveryLimits, DirectoryPromptAnsweredNoEndsTheRepair) {
  Pristine p(Layout{false, 200});
  Copy copy(p);
  FlipByte(copy.names[1], 5000);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  std::string gone = copy.names[0], watch = copy.names[1];
  // Segment 0 disappears only once segment 1 is being read, so the rebuild has already got past
  // it. The damaged block in segment 1 then needs it again as a source for the repair, which
  // raises the question.
  ui.onProgress = [&](const ProgressState& s) {
    if (s.statusLine == watch) DeleteFile(gone);
  };
  ui.answers.push_back(Answer::No);
  {
    CSegmentRebuilder r(job, copy.dir / "rebuilt.bin");
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
  }
  ui.onProgress = nullptr;
  auto s = ui.shown();
  ASSERT_GE(s.size(), 3u) << ui.Dump();
  // The question is the last dialog but one, and answering No leads to the closing error after it.
  EXPECT_EQ(s[s.size() - 2].buttons, Buttons::YesNo);
  EXPECT_EQ(s[s.size() - 2].text.rfind("ERROR:\n\nUnable to locate file segment:   " + gone + "\n\nIf this file", 0),
            0u);
  EXPECT_EQ(s.back().text, "ERROR:\n\nRAID data reconstruction could not be completed.");
  EXPECT_FALSE(PathExists(copy.dir / "rebuilt.bin"));
}

TEST(RecoveryLimits, SegmentErrorClosedWithoutChoiceActsAsCancel) {
  Pristine p(Layout{false, 200});
  Copy copy(p);
  DeleteFile(copy.names[2]);
  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  // No other answer is scripted, so the rebuild has to stop here without asking anything more.
  ui.segmentErrors.push_back(SegmentChoice::Closed);  // Escape: no button chosen
  {
    CSegmentRebuilder r(job, copy.dir / "rebuilt.bin");
    ApplyOutcome(job, r.Rebuild(copy.base), ui);
    EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Stopped);
  }
  // The segment dialog is the last thing shown: closing it ends the rebuild without an additional
  // error message.
  EXPECT_EQ(ui.shown().back().kind, "SegmentError");
  EXPECT_FALSE(PathExists(copy.names[2]));
  EXPECT_FALSE(PathExists(copy.dir / "rebuilt.bin"));
}

}  // namespace
}  // namespace tess::testing
