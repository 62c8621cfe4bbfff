// Sets made with --raid=K through the terminal program: K = 1 is the parity
// set, and up to K missing segments come back bit-exact from the parity
// and the extra recovery segments; more are refused with nothing written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "container/segment_naming.h"
#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// The files of dir, hidden ones too.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct RecoverySet {
  TempDir dir;
  std::string src, index;
  std::vector<uint8_t> data;
  std::string splitErr;
  int n = 0;

  explicit RecoverySet(const std::vector<std::string>& extra, size_t bytes = 350000) {
    src = dir / "r.bin";
    index = dir / "r.bin.0000.seg";
    data = RandomBytes(bytes, 9);
    WriteFile(src, data);
    std::vector<std::string> args = {src, "--size=64"};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult split = RunCli(args);
    EXPECT_EQ(split.exitCode, 0) << split.err;
    splitErr = split.err;
    DeleteFile(src);
    ::mkdir((dir / "out").c_str(), 0755);
  }
  int DataSegments() {
    IndexHeaderCount();
    return n;
  }
  void IndexHeaderCount() {
    const std::vector<uint8_t> h = ReadFile(index);
    n = h.size() > 0x2C ? int(h[0x28] | h[0x29] << 8) : 0;
  }
  std::string Seg(int i) const { return SegmentName(src, i); }
};

TEST(CliRecovery, OneRecoverySegmentIsTheParitySetByteForByte) {
  IsolatedHome home;
  RecoverySet one({"--raid=1"});
  const int n = one.DataSegments();
  ASSERT_GE(n, 5);
  std::vector<std::vector<uint8_t>> saved;
  for (int i = 0; i <= n; ++i) saved.push_back(ReadFile(one.Seg(i)));
  EXPECT_FALSE(PathExists(one.Seg(n + 1)));
  WriteFile(one.src, one.data);
  ASSERT_EQ(RunCli({one.src, "--size=64", "--raid", "-y"}).exitCode, 0);
  for (int i = 0; i <= n; ++i) EXPECT_TRUE(ReadFile(one.Seg(i)) == saved[size_t(i)]) << i;
  EXPECT_EQ(RunCli({"x", "--raid=17"}).exitCode, 2);
  EXPECT_EQ(RunCli({"x", "--raid=0"}).exitCode, 2);
}

// Every set of up to 4 missing data segments among the first six of a set
// made with K = 4, and a sample of a compressed one.
TEST(CliRecovery, UpToKMissingSegmentsRebuildBitExact) {
  IsolatedHome home;
  for (bool comp : {false, true}) {
    RecoverySet set(comp ? std::vector<std::string>{"--raid=4", "--comp"} : std::vector<std::string>{"--raid=4"});
    const int n = set.DataSegments();
    ASSERT_GE(n, 6);
    std::vector<std::vector<uint8_t>> saved;
    for (int i = 0; i < n; ++i) saved.push_back(ReadFile(set.Seg(i)));
    for (unsigned mask = 1; mask < 64; ++mask) {
      if (__builtin_popcount(mask) > 4 || (comp && mask != 0x2D)) continue;
      for (int i = 0; i < 6; ++i)
        if (mask >> i & 1) DeleteFile(set.Seg(i));
      CommandResult rebuild = RunCli({set.index, "--dest", set.dir / "out", "-y", "-q"});
      ASSERT_EQ(rebuild.exitCode, 0) << "lost " << mask << ": " << rebuild.err;
      EXPECT_TRUE(ReadFile(set.dir / "out/r.bin") == set.data) << mask;
      for (int i = 0; i < n; ++i) EXPECT_TRUE(ReadFile(set.Seg(i)) == saved[size_t(i)]) << mask << " seg " << i;
      DeleteFile(set.dir / "out/r.bin");
    }
  }
}

TEST(CliRecovery, MoreLossesThanRecoverySegmentsAreRefusedWithNothingWritten) {
  IsolatedHome home;
  RecoverySet set({"--raid=3"});
  const int n = set.DataSegments();
  for (int i : {0, 2, 4}) DeleteFile(set.Seg(i));
  // A recovery segment of another set in the place of row 2 is not used.
  RecoverySet other({"--raid=3"}, 351000);
  ASSERT_EQ(other.DataSegments(), n);
  std::filesystem::copy_file(other.Seg(n + 2), set.Seg(n + 2), std::filesystem::copy_options::overwrite_existing);
  const std::vector<std::string> before = Listing(set.dir.path());
  const std::vector<std::string> outBefore = Listing(set.dir / "out");
  CommandResult verify = RunCli({set.index, "--verify"});
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_NE(verify.out.find("recovery: 3 segments missing, only 2 recovery segments: cannot be rebuilt"),
            std::string::npos)
      << verify.out;
  EXPECT_NE(verify.out.find(set.Seg(n + 2) + ": recovery segment 3 of 3, damaged or of another set"), std::string::npos)
      << verify.out;
  CommandResult rebuild = RunCli({set.index, "--dest", set.dir / "out", "-y", "-q"});
  EXPECT_EQ(rebuild.exitCode, 1);
  EXPECT_NE(rebuild.err.find("3 segments are missing, only 2 recovery segments"), std::string::npos) << rebuild.err;
  EXPECT_EQ(Listing(set.dir.path()), before);
  EXPECT_EQ(Listing(set.dir / "out"), outBefore);
}

// A copy that knows only the parity segment: the extra ones hidden, one
// segment missing.
TEST(CliRecovery, ParityAloneRebuildsOneLossOfASetWithMoreRows) {
  IsolatedHome home;
  RecoverySet set({"--raid=4"});
  const int n = set.DataSegments();
  for (int r = 1; r < 4; ++r) ::rename(set.Seg(n + r).c_str(), (set.dir / ("hidden" + std::to_string(r))).c_str());
  const std::vector<uint8_t> lost = ReadFile(set.Seg(2));
  DeleteFile(set.Seg(2));
  CommandResult rebuild = RunCli({set.index, "--dest", set.dir / "out", "-y", "-q"});
  ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err;
  EXPECT_TRUE(ReadFile(set.dir / "out/r.bin") == set.data);
  EXPECT_TRUE(ReadFile(set.Seg(2)) == lost);
}

// A set that grows past 256 - K data segments while it is split keeps the
// parity segment alone (the XOR of every data segment), with a warning,
// and leaves no extra rows behind.
TEST(CliRecovery, SetPastTheCodesBoundKeepsTheParityAlone) {
  IsolatedHome home;
  RecoverySet set({"--raid=4", "-y"}, 254 * 64508 + 100);
  const int n = set.DataSegments();
  ASSERT_GT(n, 252);
  std::vector<uint8_t> x;
  for (int i = 0; i < n; ++i) {
    const std::vector<uint8_t> d = ReadFile(set.Seg(i));
    if (d.size() > x.size()) x.resize(d.size());
    for (size_t b = 0; b < d.size(); ++b) x[b] ^= d[b];
  }
  EXPECT_TRUE(ReadFile(set.Seg(n)) == x);
  EXPECT_FALSE(PathExists(set.Seg(n + 1)));
  EXPECT_NE(set.splitErr.find("4 recovery segments can serve a set of at most 252 data segments"), std::string::npos)
      << set.splitErr;
  for (const std::string& name : Listing(set.dir.path())) EXPECT_NE(name[0], '.') << name;
  CommandResult verify = RunCli({set.index, "--verify", "-q"});
  EXPECT_EQ(verify.exitCode, 0) << verify.out;
}

// --verify tells how many more segments the set can lose, in words and in
// its JSON report; --info lists the recovery segments. A parity set's
// reports stay as they were.
TEST(CliRecovery, VerifyAndInfoCountTheRecoverySegments) {
  IsolatedHome home;
  RecoverySet set({"--raid=3"});
  const int n = set.DataSegments();
  struct Case {
    const char* name;
    std::vector<int> missing;
    std::vector<int> flipped;  // a byte of the first block
    const char* words;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"sound",
       {},
       {},
       "recovery: sound; survives the loss of any 3 segments",
       "\"sound_rows\":3,\"segments_at_fault\":0,\"can_lose\":3"},
      {"two missing",
       {1, 4},
       {},
       "recovery: 2 segments missing, repairable with 3 recovery segments; survives the loss of 1 more segment",
       "\"segments_at_fault\":2,\"can_lose\":1"},
      {"missing and damaged",
       {2},
       {3, 0},
       "recovery: 3 segments damaged, repairable with 3 recovery segments; survives the loss of no more segments",
       "\"segments_at_fault\":3,\"can_lose\":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> saved;
    for (int i = 0; i < n; ++i) saved.push_back(ReadFile(set.Seg(i)));
    for (int i : c.missing) DeleteFile(set.Seg(i));
    for (int i : c.flipped) {
      std::vector<uint8_t> bytes = saved[size_t(i)];
      bytes[1024 + 4 + 99] ^= 0x21;
      WriteFile(set.Seg(i), bytes);
    }
    CommandResult verify = RunCli({set.index, "--verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
    EXPECT_NE(verify.out.find(c.words), std::string::npos) << verify.out;
    CommandResult json = RunCli({set.index, "--verify", "--json"});
    EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
    for (int i = 0; i < n; ++i) WriteFile(set.Seg(i), saved[size_t(i)]);
  }
  CommandResult info = RunCli({set.index, "--info"});
  EXPECT_NE(info.out.find(std::to_string(n) + " data segments + parity + 2 recovery"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(set.Seg(n + 2) + "  " + std::to_string(ReadFile(set.Seg(n + 2)).size()) +
                          " bytes (recovery segment 3 of 3, present)"),
            std::string::npos)
      << info.out;
  CommandResult infoJson = RunCli({set.index, "--info", "--json"});
  EXPECT_NE(infoJson.out.find("\"recovery\":[{\"name\":\"" + set.Seg(n + 1) + "\""), std::string::npos) << infoJson.out;
  RecoverySet parity({"--raid"});
  EXPECT_EQ(RunCli({parity.index, "--verify"}).out.find("recovery"), std::string::npos);
  EXPECT_EQ(RunCli({parity.index, "--info", "--json"}).out.find("recovery"), std::string::npos);
}

}  // namespace
}  // namespace tess::testing
