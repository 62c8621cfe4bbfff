// Rebuild of hand-made sets: every block form, old sets, the edge cases of
// the format, and the failure rows with their exact texts.
#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>
#include "app/core/worker.h"
#include "container/segment_rebuilder.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

// Plain blocks have no frame and rely on the segment digests. Crc puts 4 bytes ahead of a block,
// and Compressed puts a 12-byte frame there.
enum class Form { Plain, Crc, Compressed };

// Members are initialised in order, so dir must stay ahead of base and out, which are built from
// it. The output has the same file name as base and therefore gets a subdirectory of its own.
struct Rig {
  TempDir dir;
  JobRecord job;
  ScriptedFrontEnd ui;
  std::string base = dir / "movie.mpg";
  std::string out = dir / "out/movie.mpg";
  Rig() {
    job.ui = &ui;
    ::mkdir((dir / "out").c_str(), 0755);
  }
  // Clears the hook even when a failed ASSERT ends the test early, so that it can't reach the next
  // one.
  ~Rig() { SetFaultHook({}); }
  // Parity applies to the framed forms only; for Plain the argument has no effect.
  HandSet Build(const std::vector<uint8_t>& data, uint32_t kb, Form form, bool parity = true) {
    bool compress = form == Form::Compressed;
    bool raid = form != Form::Plain && parity;
    return BuildHandSet(base, data, kb, compress, raid);
  }
  // The rebuilder is gone when this returns, so the checks that follow see the disk as its
  // destructor leaves it.
  CSegmentRebuilder::Outcome Rebuild() {
    CSegmentRebuilder r(job, out);
    ApplyOutcome(job, r.Rebuild(base), ui);
    return r.outcome();
  }
  // True only if the completion dialog was the sole thing shown, so a warning or question on the
  // way fails the test.
  bool OnlyCompletion() const {
    auto s = ui.shown();
    return s.size() == 1 && s[0].kind == "RebuildComplete" && s[0].text == out;
  }
};

// One row of the table: the block form, the segment size in KB, whether the data can shrink, and
// its length in bytes.
struct FormCase {
  Form form;
  uint32_t kb;
  bool compressible;
  size_t size;
};

class RebuildForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(RebuildForms, BitExactWithSuccessDialog) {
  const FormCase c = GetParam();
  Rig rig;
  auto data = c.compressible ? CompressibleBytes(c.size, 7) : RandomBytes(c.size, 7);
  HandSet set = rig.Build(data, c.kb, c.form);
  // n counts the data segments, not the parity one. At least two are needed so that the rebuild
  // crosses from one segment to the next.
  ASSERT_GE(set.n, 2);
  EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::Completed) << rig.ui.Dump();
  EXPECT_EQ(ReadFile(rig.out), data);
  EXPECT_TRUE(rig.OnlyCompletion()) << rig.ui.Dump();
  ASSERT_FALSE(rig.ui.beeps().empty());
  EXPECT_EQ(rig.ui.beeps().back(), BeepKind::Default);
  // The progress ends at the whole file.
  auto p = rig.ui.progressHistory().back();
  // Progress counts whole KB, rounded down: 700000 bytes end at 683.
  EXPECT_EQ(p.position, int64_t(data.size() / 1024));
  EXPECT_EQ(p.rangeHigh, int64_t(data.size() / 1024));
}

// With 200 KB segments 700000 bytes take four files, and with 1500 KB segments 3500000 bytes take
// three. The compressible sources are larger so that they still fill two segments after shrinking.
// Random data in the compressed form covers blocks that gain nothing from it.
INSTANTIATE_TEST_SUITE_P(
    AllForms, RebuildForms,
    ::testing::Values(FormCase{Form::Plain, 200, false, 700000}, FormCase{Form::Plain, 1500, false, 3500000},
                      FormCase{Form::Crc, 200, false, 700000}, FormCase{Form::Crc, 1500, false, 3500000},
                      FormCase{Form::Compressed, 200, false, 700000}, FormCase{Form::Compressed, 200, true, 3000000},
                      FormCase{Form::Compressed, 1500, true, 9000000},
                      FormCase{Form::Compressed, 1500, false, 3500000}));

TEST(Rebuild, EmptySourceHeaderOnlyLastSegmentAndSingleSegment) {
  {  // Empty source: segment 0 is only a header; the digest of nothing matches.
    Rig rig;
    HandSet set = rig.Build({}, 100, Form::Crc);
    EXPECT_EQ(set.n, 1);
    EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::Completed) << rig.ui.Dump();
    // An empty source must still give an output file, so its presence is checked apart from its
    // content.
    EXPECT_TRUE(PathExists(rig.out));
    EXPECT_TRUE(ReadFile(rig.out).empty());
    EXPECT_TRUE(rig.OnlyCompletion());
  }
  {  // Exact multiple of the data per segment: the last segment holds a header only.
    Rig rig;
    // 1028 is the 1024-byte header plus the 4-byte CRC of the block, so each full segment carries
    // 101372 bytes. Two of them use up the data exactly, and a third segment is still written.
    auto data = RandomBytes(2 * (100 * 1024 - 1028), 3);
    HandSet set = rig.Build(data, 100, Form::Crc);
    ASSERT_EQ(set.n, 3);
    ASSERT_EQ(set.files[2].size(), 1024u);
    EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::Completed) << rig.ui.Dump();
    EXPECT_EQ(ReadFile(rig.out), data);
  }
  {  // One segment, parity refused and kept with HF_NO_PARITY.
    Rig rig;
    auto data = RandomBytes(5000, 4);
    // The last two arguments ask for CRC framing but no parity segment.
    BuildHandSet(rig.base, data, 100, false, true, false);
    EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::Completed) << rig.ui.Dump();
    EXPECT_EQ(ReadFile(rig.out), data);
  }
}

// The blocks are plain while the flags claim compression and CRC framing. A reader that believed
// the flags would look for frames that aren't there, so an exact result shows that they were
// ignored.
TEST(Rebuild, OlderSetsAreReadAsPlainData) {
  for (int variant = 0; variant < 2; ++variant) {
    Rig rig;
    auto data = RandomBytes(500000, 11);
    HandSet set = rig.Build(data, 200, Form::Plain);
    for (int k = 0; k < set.n; ++k) {
      EditHeader(set.names[k], [&](IndexHeader& h) {
        // Flags of an older header mean nothing.
        h.SetFlags(HF_COMPRESSED | HF_RAID);
        // Variant 0 replaces the first 12 bytes of the header; variant 1 leaves them alone and
        // sets only an older version number. Each of the two must be enough to make the set count
        // as old.
        if (variant == 0) {
          std::memcpy(h.bytes, "KZVDorvantic", 12);
          // Its data runs to the end of the file, whatever the length says.
          h.SetSegmentLength(1024);
        } else {
          h.SetVersion(3.5f);
        }
      });
    }
    EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::Completed) << variant << rig.ui.Dump();
    EXPECT_EQ(ReadFile(rig.out), data);
  }
}

// With autoRun set, success shows no dialog: it sets unattendedSuccess and sends one ShutDown
// event to the window.
TEST(Rebuild, UnattendedSuccessEndsTheJob) {
  Rig rig;
  rig.job.autoRun = true;
  auto data = RandomBytes(300000, 5);
  rig.Build(data, 100, Form::Crc);
  rig.Rebuild();
  EXPECT_EQ(ReadFile(rig.out), data);
  EXPECT_TRUE(rig.job.unattendedSuccess.load());
  auto events = rig.ui.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], WindowEvent::ShutDown);
  EXPECT_TRUE(rig.ui.shown().empty()) << rig.ui.Dump();
}

// Each failure: the exact text, and no output left behind.
struct FailureCase {
  const char* name;
  // Runs after the set is built and before the rebuild. It may damage files, set a fault hook,
  // queue an answer or change r.out.
  std::function<void(Rig&, HandSet&)> damage;
  // Works out the expected message at run time, since it holds temporary paths. It must run after
  // damage, which may have changed r.out.
  std::function<std::string(Rig&, HandSet&)> text;
  Form form = Form::Crc;
  bool compressible = false;
};

std::string ErrText(int err) { return GetSystemErrorText(err); }

// Fails op on path, on its nth matching call (1-based).
FaultHook FailNth(FileOp op, std::string path, int nth, int err) {
  // The counter is shared because copies of a std::function would otherwise each count for
  // themselves, and atomic so that calls from several threads are counted correctly. Only matching
  // calls count, and only the nth fails: with nth 2 the first and third go through.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](FileOp o, const std::string& p) {
    if (o == op && p == path && ++*count == nth) return err;
    return 0;
  };
}

TEST(Rebuild, FailureRowsShowTheirTextAndLeaveNoOutput) {
  std::vector<FailureCase> cases = {
      {"output cannot be created", [](Rig& r, HandSet&) { r.out = r.dir / "nodir/movie.mpg"; },
       [](Rig& r, HandSet&) { return "ERROR:\n\nUnable to open file:  " + r.out + "  -  " + ErrText(ENOENT); }},
      {"segment cannot be opened", [](Rig&, HandSet& s) { SetFaultHook(FailNth(FileOp::Open, s.names[1], 1, EACCES)); },
       [](Rig&, HandSet& s) {
         // Only the first open of segment 1 fails; segment 0 has opened normally by then.
         return "ERROR:\n\nUnable to open file segment:  " + s.names[1] + "  -  " + ErrText(EACCES) +
                "\nRebuild process can not continue";
       }},
      {"header read fails", [](Rig&, HandSet& s) { SetFaultHook(FailNth(FileOp::Read, s.names[1], 1, EIO)); },
       [](Rig&, HandSet& s) {
         // A CRC-framed segment is read in the order header, frame, data, so call numbers 1, 2 and
         // 3 in these rows pick the stage that fails.
         return "ERROR:\n\nRead/Write error on file:  " + s.names[1] + "  -  " + ErrText(EIO) +
                "\nRebuild process can not continue";
       }},
      {"frame read fails", [](Rig&, HandSet& s) { SetFaultHook(FailNth(FileOp::Read, s.names[1], 2, EIO)); },
       [](Rig&, HandSet& s) {
         // This text ends in a full stop, while those for the header and the data do not. The
         // comparison is exact, so the difference matters.
         return "ERROR:\n\nRead/Write error on file:  " + s.names[1] + "  -  " + ErrText(EIO) +
                "\nRebuild process can not continue.";
       }},
      {"data read fails", [](Rig&, HandSet& s) { SetFaultHook(FailNth(FileOp::Read, s.names[1], 3, EIO)); },
       [](Rig&, HandSet& s) {
         return "ERROR:\n\nRead/Write error on file:  " + s.names[1] + "  -  " + ErrText(EIO) +
                "\nRebuild process can not continue";
       }},
      {"output write fails", [](Rig& r, HandSet&) { SetFaultHook(FailNth(FileOp::Write, r.out, 1, ENOSPC)); },
       [](Rig& r, HandSet&) {
         // The hook watches the output path here, so the segments themselves read normally.
         return "ERROR:\n\nWrite error on file:  " + r.out + "  -  " + ErrText(ENOSPC) +
                "\nRebuild process can not continue";
       }},
      {"later header unusable without parity",
       [](Rig&, HandSet& s) { EditHeader(s.names[2], [](IndexHeader& h) { h.bytes[3] = 'x'; }); },
       [](Rig&, HandSet& s) {
         return "ERROR:\n\nThis segment file is either corrupted and non-repairable\nor was not originally "
                "created by Tessaline:\n\n" +
                s.names[2] + "\n\nRebuild process can not continue.";
       }},
      {"segment 0 header damaged without parity", [](Rig&, HandSet& s) { FlipByte(s.names[0], 0x20); },
       [](Rig&, HandSet& s) {
         // One flipped byte inside the 1024-byte header is enough, and without parity there is
         // nothing to restore it from.
         return "ERROR:\n\nThis segment file is either corrupted and non-repairable\nor was not originally "
                "created by Tessaline:\n\n" +
                s.names[0] + "\n\nRebuild process can not continue.";
       }},
      {"not enough free space",
       [](Rig&, HandSet& s) { EditHeader(s.names[0], [](IndexHeader& h) { h.SetTotalKB(0xFFFFFFF0u); }); },
       [](Rig& r, HandSet&) {
         // The header now claims 4294967280 KB, just under 4 TiB, so this row needs a disk with
         // less free space than that. The message names the directory of the output, with its
         // trailing slash.
         return "REBUILD ERROR:\n\nThere is not enough free disk space within the following disk partition\nor "
                "directory path to hold the reconstructed file:\n\n" +
                r.dir / "out/" + "\n\nThis operation can not be completed.";
       }},
      {"block CRC wrong without parity (compressed)", [](Rig&, HandSet& s) { FlipByte(s.names[1], 1024 + 12 + 100); },
       [](Rig&, HandSet& s) {
         // The flipped byte lies 100 bytes into the payload, past the header and the 12-byte
         // frame, so the frame still reads correctly and only the CRC of the payload is wrong.
         return "ERROR:  \n\nCRC error in data block. Data is corrupted in file segment - " + s.names[1] +
                "\nFile reconstruction is not possible.";
       },
       Form::Compressed},
      {"segment cut inside a block without parity (CRC-framed)",
       [](Rig&, HandSet& s) { Truncate(s.names[1], 1024 + 4 + 5000); },
       [](Rig&, HandSet& s) {
         // The cut leaves the header, the 4 CRC bytes and 5000 bytes of the block. A block that
         // ends early is reported as a CRC error, not as a read error.
         return "ERROR:  \n\nCRC error in data block. Data is corrupted in file segment - " + s.names[1] +
                "\nFile reconstruction is not possible.";
       }},
      {"inflate fails",
       [](Rig&, HandSet& s) {
         // A payload whose CRC is right but which is no zlib stream.
         auto bytes = ReadFile(s.names[1]);
         CompressedFrame f = CompressedFrame::Load(bytes.data() + 1024);
         // The block must be one that shrank, so that the rebuild has to inflate it; hence the
         // compressible data for this row.
         ASSERT_LT(f.storedLength, f.rawLength);
         // The payload now starts with the bytes 0 and 7. The low four bits of the first byte of a
         // zlib stream name the method and must be 8, so inflate rejects it at once.
         for (uint32_t k = 0; k < f.storedLength; ++k) bytes[1024 + 12 + k] = uint8_t(k * 7);
         // Worked out over the new payload and stored with the frame; otherwise the CRC check
         // would stop the rebuild before inflate is reached.
         f.blockCrc = Crc32(bytes.data() + 1036, f.storedLength);
         f.Store(bytes.data() + 1024);
         WriteFile(s.names[1], bytes);
       },
       [](Rig&, HandSet&) {
         // -3 is zlib's Z_DATA_ERROR.
         return std::string(
             "ERROR:  -3\n\nZLIB Internal error. Data decompression failed!\n\nRebuild process "
             "can not continue.");
       },
       Form::Compressed, true},
      {"missing segment without parity, Cancel",
       [](Rig& r, HandSet& s) {
         // Without parity a missing segment can't be recreated, so the user is asked to supply it;
         // Cancel ends the rebuild.
         DeleteFile(s.names[1]);
         r.ui.answers.push_back(Answer::Cancel);
       },
       [](Rig&, HandSet& s) {
         return "ERROR:\n\nUnable to locate file segment:   " + s.names[1] +
                "\nIf this file is on a removable disk it should be inserted now.";
       }},
      {"segment digest wrong, No", [](Rig&, HandSet& s) { FlipByte(s.names[1], 3000); },
       [](Rig&, HandSet& s) {
         // No answer is queued, so the default button of the question, No, is taken. A plain block
         // has no CRC, so the damage is noticed only by the digest.
         return "WARNING:\n\nThe MD5 signature for the following file segment is incorrect:\n\n" + s.names[1] +
                "\n\nThe file segment data may be corrupted.\nDo you want to continue with the file "
                "reconstruction?";
       },
       Form::Plain},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // 600000 bytes in 200 KB segments make three files, so the rows can use names[1] and names[2].
    auto data = c.compressible ? CompressibleBytes(3000000, 9) : RandomBytes(600000, 9);
    // CRC-framed sets here are marked HF_NO_PARITY: framed, nothing to repair from.
    HandSet set = BuildHandSet(rig.base, data, 200, c.form == Form::Compressed, c.form == Form::Crc, false);
    // The order is fixed: damage, then text, then the rebuild.
    c.damage(rig, set);
    std::string text = c.text(rig, set);
    rig.Rebuild();
    // The hook goes before the checks, so that they see the disk without injected errors.
    SetFaultHook({});
    EXPECT_TRUE(rig.ui.ShowedMessage(text)) << rig.ui.Dump();
    auto last = rig.ui.shown().back();
    // The expected text must also be the last thing shown: no completion dialog or second error
    // may follow it.
    EXPECT_EQ(last.text, text);
    EXPECT_NE(last.icon, Icon::None);
    EXPECT_FALSE(PathExists(rig.out));
  }
}

TEST(Rebuild, DigestQuestionYesKeepsOutputWithErrorsDialog) {
  Rig rig;
  auto data = RandomBytes(600000, 2);
  HandSet set = rig.Build(data, 200, Form::Plain);
  // Offset 5000 is past the 1024-byte header, so data is damaged and the header stays valid.
  FlipByte(set.names[1], 5000);
  // Digests run from the first byte, so every later segment is asked about too.
  for (int k = 1; k < set.n; ++k) rig.ui.answers.push_back(Answer::Yes);
  EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::CompletedWithErrors);
  auto s = rig.ui.shown();
  // Three segments give two questions, for segments 1 and 2, and then the completion dialog.
  ASSERT_EQ(s.size(), size_t(set.n)) << rig.ui.Dump();
  EXPECT_NE(s[0].text.find(set.names[1]), std::string::npos);
  EXPECT_EQ(s[0].buttons, Buttons::YesNo);
  EXPECT_EQ(s[0].def, DefaultButton::Second);
  EXPECT_EQ(s[0].icon, Icon::Error);
  EXPECT_EQ(s.back().kind, "RebuildCompleteWithErrors");
  EXPECT_EQ(s.back().text, rig.out);
  EXPECT_EQ(rig.ui.beeps().back(), BeepKind::Information);
  // Only the length is compared, because the flipped byte is carried into the output.
  EXPECT_EQ(ReadFile(rig.out).size(), data.size());
}

TEST(Rebuild, AbortAndCancelLeaveNothing) {
  {
    Rig rig;
    rig.Build(RandomBytes(600000, 2), 200, Form::Crc);
    // Set before the rebuild starts, so it must end without a dialog and without an output file.
    rig.job.abortEvent.Set();
    rig.Rebuild();
    EXPECT_TRUE(rig.ui.shown().empty());
    EXPECT_FALSE(PathExists(rig.out));
  }
  {  // Cancel in the segment error dialog for segment 0 removes the new, empty output.
    Rig rig;
    HandSet set = rig.Build(RandomBytes(600000, 2), 200, Form::Crc);
    DeleteFile(set.names[0]);
    // This set has parity, so a missing segment brings up the segment error dialog and not the
    // plain Retry question.
    rig.ui.segmentErrors.push_back(SegmentChoice::Cancel);
    rig.Rebuild();
    auto s = rig.ui.shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, "SegmentError");
    EXPECT_EQ(s[0].text, set.names[0]);
    EXPECT_FALSE(PathExists(rig.out));
  }
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

TEST(Rebuild, RetryAfterTheSegmentIsBackContinues) {
  Rig rig;
  auto data = RandomBytes(600000, 8);
  HandSet set = rig.Build(data, 200, Form::Plain);
  std::string kept = rig.dir / "kept.seg";
  // Moved aside and not deleted, so that the same file can come back under its old name.
  std::rename(set.names[2].c_str(), kept.c_str());
  // The disk goes in while the question is on screen.
  rig.ui.onMessage = [&](const std::string&) { std::rename(kept.c_str(), set.names[2].c_str()); };
  // The callback runs while the message is shown, before this answer is acted on, so the retry
  // finds the segment in place.
  rig.ui.answers.push_back(Answer::Retry);
  EXPECT_EQ(rig.Rebuild(), CSegmentRebuilder::Outcome::Completed) << rig.ui.Dump();
  EXPECT_EQ(ReadFile(rig.out), data);
  auto s = rig.ui.shown();
  // The question and then the completion dialog: a single retry was enough.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].buttons, Buttons::RetryCancel);
  EXPECT_EQ(s[0].icon, Icon::Error);
}

}  // namespace
}  // namespace tess::testing
