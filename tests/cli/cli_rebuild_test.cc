// The rebuild, its repairs and the inspection through the terminal program,
// as a black box: exit codes, messages on standard error, files on disk.
#include <gtest/gtest.h>

#include "tests/container/damage_cases.h"

namespace tess::testing {
namespace {

// Runs the program on throwaway copies of a pristine segment set, damaged in known ways, and
// checks exit codes, printed text and the files on disk. The pristine set stays untouched as the
// reference for rebuilt data and repaired segments. The parameter picks the form of the set, so
// the whole damage table runs once uncompressed and once compressed.
class CliDamage : public ::testing::TestWithParam<Layout> {};

TEST_P(CliDamage, DefaultAnswersRebuildEveryRepairableSet) {
  IsolatedHome home;
  Pristine pristine(GetParam());
  for (const Damage& d : DamageTable()) {
    // Nobody can pick a folder here: the moved set is left to the engine tests.
    if (d.moved) continue;
    SCOPED_TRACE(d.name);
    Copy copy(pristine);
    ScriptedFrontEnd unused;
    // The result is the index of the segment the rebuild must write back, or negative when there
    // is none to compare.
    int recreated = d.apply(copy, pristine, unused, GetParam().compress);
    TempDir out;
    // Inspection comes before the rebuild, which may repair the segments and so remove the
    // finding. Repairable damage still exits with 0.
    auto inspect = RunCli({copy.names[0], "--verify"});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.out << inspect.err;
    EXPECT_NE(inspect.out.find(d.word ? d.word : FindingWord(d.expect)), std::string::npos) << inspect.out;
    auto res = RunCli({copy.names[0], "--dest=" + out.path(), "--answers=default"});
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_TRUE(ReadFile(out / "clip.bin") == pristine.data);
    if (recreated >= 0) {
      EXPECT_TRUE(ReadFile(copy.names[recreated]) == pristine.set.files[recreated]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CliDamage, ::testing::Values(Layout{false, 200}, Layout{true, 1500}), LayoutName);

TEST(CliRebuild, UnsaveableSetFailsWithItsMessageAndLeavesNothing) {
  IsolatedHome home;
  Pristine pristine(Layout{false, 200});
  Copy copy(pristine);
  // The same offset is hit in two segments, more than one parity segment can restore. Byte 5000
  // lies in the block that starts at 1024, hence the offset reported below.
  FlipByte(copy.names[1], 5000);
  FlipByte(copy.names[2], 5000);
  // Taken after the damage, so the last check proves that the failed rebuild changed no segment.
  auto before = copy.Snapshot();
  TempDir out;
  auto inspect = RunCli({copy.names[0], "--verify"});
  EXPECT_EQ(inspect.exitCode, 1);
  EXPECT_NE(inspect.out.find(copy.names[1] + ": damaged block at offset 1024, not repairable"), std::string::npos)
      << inspect.out;
  auto res = RunCli({copy.names[0], "--dest=" + out.path(), "--answers=default"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_NE(res.err.find("RAID reconstruction of corrupted file data was not successful.\nData errors exist in "
                         "multiple file segments.\nApplication will not be terminated."),
            std::string::npos)
      << res.err;
  EXPECT_TRUE(ListDir(out.path()).empty());
  EXPECT_TRUE(copy.Snapshot() == before);
}

TEST(CliRebuild, InfoPrintsTheSetParameters) {
  IsolatedHome home;
  Pristine pristine(Layout{true, 200});
  Copy copy(pristine);
  auto res = RunCli({copy.names[0], "--info"});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  uint8_t digest[16];
  Md5::Digest(pristine.data.data(), pristine.data.size(), digest);
  // The newline added to each text pins the end of its line. Data segments are numbered from 0, so
  // index n is the parity segment.
  for (std::string want :
       {"source:          " + pristine.set.basePath,
        "source size:     " + std::to_string(pristine.data.size() / 1024) + " KB",
        "segments:        " + std::to_string(pristine.set.n) + " data segments + parity",
        std::string("form:            compressed"), "parity:          " + copy.names[pristine.set.n] + " (present)",
        "file MD5:        " + Md5::Hex(digest)})
    EXPECT_NE(res.out.find(want + "\n"), std::string::npos) << want << "\n" << res.out;
  // The other segments and the parity remain, yet --info must fail without the file it was given.
  DeleteFile(copy.names[0]);
  EXPECT_EQ(RunCli({copy.names[0], "--info"}).exitCode, 1);
}

}  // namespace
}  // namespace tess::testing
