// The write phase's read-ahead: the bytes it hands over, where it places
// them, and its ways out (read errors, short reads, unplanned requests,
// stopping while it waits).

#include "mpeg/block_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

TEST(MoveWithin, MatchesMemmoveInBothDirections) {
  struct Case {
    size_t from, to, n;
  };
  const Case cases[] = {
      {0, 0, 100}, {27, 3, 1000}, {3, 27, 1000}, {63, 0, 64},    {0, 63, 64},   {5, 6, 63},
      {6, 5, 1},   {1, 40, 0},    {40, 1, 4096}, {1, 40, 65537}, {17, 16, 129},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> got = RandomBytes(70000, 7), want = got;
    MoveWithin(got.data(), c.from, c.to, c.n);
    std::memmove(want.data() + c.to, want.data() + c.from, c.n);
    EXPECT_EQ(got, want) << c.from << " -> " << c.to << ", " << c.n << " bytes";
  }
}

constexpr size_t kBlock = 4096;

struct Source {
  TempDir dir;
  std::string path = dir / "src.mpg";
  std::vector<uint8_t> bytes;
  File file;
  explicit Source(size_t n) : bytes(RandomBytes(n, 3)) {
    WriteFile(path, bytes);
    file = File::OpenRead(path);
  }
};

// The write loop's walk: blocks up to each limit, a base given to each
// later segment after its first block (as if `header` bytes were written in
// front of it). Returns the bytes handed over, in order.
std::vector<uint8_t> Walk(BlockReader& reader, const std::vector<int64_t>& limits, int64_t fileSize, int64_t header) {
  std::vector<uint8_t> out;
  int64_t pos = 0, base = 0;
  size_t segment = 0;
  bool first = false;
  for (;;) {
    const size_t want = size_t(NextBlockSize(limits[segment], pos, kBlock));
    BlockReader::Block b;
    EXPECT_TRUE(reader.Next(pos, want, b));
    EXPECT_EQ(b.pos, pos);
    out.insert(out.end(), b.data, b.data + b.got);
    pos += int64_t(b.got);
    if (first) {
      base = header - pos;
      reader.SetSegmentBase(int(segment), base);
    } else {
      // Placed as the segment write wants it.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 64, uint64_t(b.pos + base) % 64) << "block at " << b.pos;
    }
    first = false;
    if (b.got < want || pos >= fileSize) break;
    if (pos >= limits[segment]) {
      ++segment;
      first = true;
    }
  }
  return out;
}

TEST(BlockReader, HandsOverTheSourceInTheLoopsBlocks) {
  Source s(10 * kBlock + 123);
  const int64_t size = int64_t(s.bytes.size());
  // Cuts at odd offsets, one segment shorter than a block, the last past the end.
  const std::vector<int64_t> limits = {3 * kBlock + 7, 3 * kBlock + 1000, 7 * kBlock + 33, size + 2};
  for (int64_t header : {0, 5, 27, 64, 1000}) {
    BlockReader reader(s.file, limits, size, kBlock);
    ASSERT_TRUE(reader.Start());
    EXPECT_EQ(Walk(reader, limits, size, header), s.bytes) << "header " << header;
  }
}

TEST(BlockReader, UnplannedRequestsAreStillServed) {
  Source s(6 * kBlock);
  const std::vector<int64_t> limits = {int64_t(s.bytes.size()) + 2};
  BlockReader reader(s.file, limits, int64_t(s.bytes.size()), kBlock);
  ASSERT_TRUE(reader.Start());
  BlockReader::Block b;
  ASSERT_TRUE(reader.Next(0, kBlock, b));
  // Not the block the reader prepared: read where and as much as asked.
  ASSERT_TRUE(reader.Next(100, 50, b));
  ASSERT_EQ(b.got, 50u);
  EXPECT_EQ(0, std::memcmp(b.data, s.bytes.data() + 100, 50));
  ASSERT_TRUE(reader.Next(5 * kBlock, kBlock, b));
  EXPECT_EQ(b.got, kBlock);
  EXPECT_EQ(0, std::memcmp(b.data, s.bytes.data() + 5 * kBlock, kBlock));
  // More than a block is refused, not cut short.
  EXPECT_FALSE(reader.Next(0, kBlock + 1, b));
}

TEST(BlockReader, ReadFailuresAndShortReadsReachTheLoop) {
  Source s(8 * kBlock);
  const int64_t size = int64_t(s.bytes.size());
  const std::vector<int64_t> limits = {size + 2};
  {
    int reads = 0;
    SetFaultHook(
        [&](FileOp op, const std::string& p) { return op == FileOp::Read && p == s.path && ++reads == 3 ? EIO : 0; });
    BlockReader reader(s.file, limits, size, kBlock);
    ASSERT_TRUE(reader.Start());
    BlockReader::Block b;
    EXPECT_TRUE(reader.Next(0, kBlock, b));
    EXPECT_TRUE(reader.Next(kBlock, kBlock, b));
    errno = 0;
    EXPECT_FALSE(reader.Next(2 * kBlock, kBlock, b));
    EXPECT_EQ(errno, EIO);
    reader.Stop();
    SetFaultHook(nullptr);
  }
  {
    int reads = 0;
    SetFaultHook(
        [&](FileOp op, const std::string& p) { return op == FileOp::Read && p == s.path && ++reads == 2 ? -1 : 0; });
    BlockReader reader(s.file, limits, size, kBlock);
    ASSERT_TRUE(reader.Start());
    BlockReader::Block b;
    EXPECT_TRUE(reader.Next(0, kBlock, b));
    EXPECT_TRUE(reader.Next(kBlock, kBlock, b));
    EXPECT_EQ(b.got, kBlock / 2);  // the loop takes this as the end of the source
    reader.Stop();
    SetFaultHook(nullptr);
  }
}

TEST(BlockReader, StopsWhileWaitingForASegmentsBase) {
  Source s(8 * kBlock);
  const int64_t size = int64_t(s.bytes.size());
  const std::vector<int64_t> limits = {kBlock, size + 2};
  BlockReader reader(s.file, limits, size, kBlock);
  ASSERT_TRUE(reader.Start());
  BlockReader::Block b;
  ASSERT_TRUE(reader.Next(0, kBlock, b));
  ASSERT_TRUE(reader.Next(kBlock, kBlock, b));  // segment 1's first block; its base never comes
  // Ends without hanging: the reader is parked on the base.
}

}  // namespace
}  // namespace tess::testing
