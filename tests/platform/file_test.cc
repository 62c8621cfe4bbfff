// Copies between handles and reads that threads share: where the bytes go,
// what a failure names, and the faults the hook sets on them.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace tess {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TempDir;

// Tests File on real files: copies between two handles, the fallback to plain reads and writes,
// and shared reads. CopyPair gives the copy tests a filled source and an empty destination, and
// drops the fault hook at its end. CopyRangeFrom works from both handles' current positions and
// advances them, so a second call goes on where the first stopped. Failures are checked both in
// the returned status and in the one a handle keeps.
struct CopyPair {
  // Must stay the first member: from and to are built from it, and since members are destroyed in
  // reverse order, the handles go before the directory.
  TempDir dir;
  std::string from = dir / "from.bin";
  std::string to = dir / "to.bin";
  File source, dest;
  explicit CopyPair(const Bytes& data) {
    testing::WriteFile(from, data);
    source = File::OpenRead(from);
    dest = File::Create(to);
  }
  ~CopyPair() { SetFaultHook(nullptr); }
};

TEST(CopyRange, MovesFromPositionToPositionAndStopsAtTheSourcesEnd) {
  const Bytes data = testing::RandomBytes(300000, 3);
  CopyPair p(data);
  Bytes scratch(200000);
  ASSERT_EQ(p.source.Seek(1000, SeekMethod::Begin), 1000);
  // Puts the destination at offset 4, so the copy must start at the handles' own positions, 1000
  // and 4, not at the start of either file.
  ASSERT_TRUE(p.dest.Write("head", 4));
  Result<int64_t> first = p.dest.CopyRangeFrom(p.source, 200000, scratch.data());
  ASSERT_TRUE(first.ok()) << first.status.SystemText();
  EXPECT_EQ(first.value, 200000);
  // Only 99000 bytes are left of the source.
  Result<int64_t> rest = p.dest.CopyRangeFrom(p.source, 200000, scratch.data());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value, 99000);
  ASSERT_TRUE(p.dest.Close());
  Bytes want = {'h', 'e', 'a', 'd'};
  want.insert(want.end(), data.begin() + 1000, data.end());
  EXPECT_TRUE(testing::ReadFile(p.to) == want);
}

TEST(CopyRange, FallsBackToReadAndWriteWhereTheKernelCannotCopy) {
  // procfs files report no size, so the kernel will not copy them; the
  // text is there to read all the same.
  TempDir dir;
  File source = File::OpenRead("/proc/version");
  ASSERT_TRUE(source.IsOpen());
  Bytes text(4096);
  // Finds the text's real length. ReadAt must leave the handle's position at 0, or the copy below
  // would move fewer than n bytes.
  const int64_t n = source.ReadAt(text.data(), text.size(), 0);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  File dest = File::Create(dir / "version");
  Bytes scratch(4096);
  Result<int64_t> moved = dest.CopyRangeFrom(source, 4096, scratch.data());
  ASSERT_TRUE(moved.ok()) << moved.status.SystemText();
  EXPECT_EQ(moved.value, n);
  ASSERT_TRUE(dest.Close());
  EXPECT_TRUE(testing::ReadFile(dir / "version") == text);
}

TEST(CopyRange, FaultsFailTheSideTheyNameAndAShortReadMovesHalf) {
  struct Case {
    const char* what;
    FileOp op;
    // An errno value to fail with, or -1 for a read cut to half: 5000 of the 10000 bytes asked
    // for.
    int fault;
    StatusCode code;  // Ok: no failure
    bool sourceSide;
    int64_t moved;
  };
  const std::vector<Case> cases = {
      {"read fails", FileOp::Read, EIO, StatusCode::ReadFailed, true, 0},
      {"write fails", FileOp::Write, ENOSPC, StatusCode::WriteFailed, false, 0},
      {"short read", FileOp::Read, -1, StatusCode::Ok, false, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyPair p(testing::RandomBytes(20000, 4));
    Bytes scratch(10000);
    SetFaultHook([&](FileOp op, const std::string& path) {
      // Reads are matched against the source path and other operations against the destination, so
      // the fault stays on one side.
      const std::string& side = op == FileOp::Read ? p.from : p.to;
      return op == c.op && path == side ? c.fault : 0;
    });
    Result<int64_t> r = p.dest.CopyRangeFrom(p.source, 10000, scratch.data());
    SetFaultHook(nullptr);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.value, c.moved);
    // The destination is still open here, so bytes reported as moved must already be in the file.
    EXPECT_EQ(testing::ReadFile(p.to).size(), size_t(c.moved));
    if (c.code == StatusCode::Ok) continue;
    EXPECT_EQ(r.status.err(), c.fault);
    EXPECT_EQ(r.status.context(), c.sourceSide ? p.from : p.to);
    // The failing handle keeps the failure; the other stays clean.
    const File& failed = c.sourceSide ? p.source : p.dest;
    const File& other = c.sourceSide ? p.dest : p.source;
    EXPECT_EQ(failed.status().code(), c.code);
    EXPECT_TRUE(other.status().ok());
  }
}

TEST(SharedRead, GivesTheFailureBackAndLeavesTheHandleAlone) {
  TempDir dir;
  const Bytes data = testing::RandomBytes(5000, 5);
  testing::WriteFile(dir / "src.bin", data);
  File f = File::OpenRead(dir / "src.bin");
  Bytes buf(2000);
  // Only 1000 of the 5000 bytes lie past offset 4000, so a request for 2000 comes back short but
  // ok.
  Result<int64_t> got = f.ReadAtShared(buf.data(), buf.size(), 4000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, 1000);
  EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 1000) == Bytes(data.begin() + 4000, data.end()));

  SetFaultHook([](FileOp op, const std::string&) { return op == FileOp::Read ? EACCES : 0; });
  got = f.ReadAtShared(buf.data(), buf.size(), 0);
  EXPECT_EQ(got.status.code(), StatusCode::ReadFailed);
  EXPECT_EQ(got.status.err(), EACCES);
  EXPECT_EQ(got.status.context(), dir / "src.bin");
  EXPECT_TRUE(f.status().ok());
  // ReadAt keeps it as the handle's own.
  EXPECT_EQ(f.ReadAt(buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(f.status().code(), StatusCode::ReadFailed);
  SetFaultHook(nullptr);
}

}  // namespace
}  // namespace tess
