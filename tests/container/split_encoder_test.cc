// The split's row encoding: batches of segment files of unequal lengths,
// shared out among a pool by byte ranges, against the recovery code's own
// row updater over whole segments (itself checked against a slow
// reference in recovery_code_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "container/recovery_code.h"
#include "container/split_encoder.h"
#include "tests/support/random_files.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Rows = std::vector<std::vector<uint8_t>>;

struct SegmentFiles : RandomFiles {
  explicit SegmentFiles(const std::vector<size_t>& lengths) : RandomFiles(lengths, 3) {}
};

// Row r of the code over the data, each segment numbered by its index plus
// first, as long as the longest.
Rows Expected(int k, int rows, const std::vector<std::vector<uint8_t>>& data, int first, size_t longest) {
  Rows out(static_cast<size_t>(rows), std::vector<uint8_t>(longest));
  std::vector<uint8_t*> p;
  for (auto& r : out) p.push_back(r.data());
  RowUpdater updater(k, 0, rows);
  for (size_t j = 0; j < data.size(); ++j)
    updater.Add(static_cast<int64_t>(j) + first, data[j].data(), data[j].size(), p.data());
  return out;
}

EncodeBatch Batch(int k, Rows& rows, SegmentFiles& s, size_t from, size_t to, int first, int threads) {
  EncodeBatch b;
  b.k = k;
  for (auto& r : rows) b.rows.push_back(r.data());
  for (size_t j = from; j < to; ++j) {
    b.sources.push_back(
        EncodeSource{static_cast<int>(j) + first, &s.files[j], static_cast<int64_t>(s.bytes[j].size())});
    b.longest = std::max(b.longest, static_cast<int64_t>(s.bytes[j].size()));
  }
  b.threads = threads;
  return b;
}

TEST(SplitEncoder, BatchesOnAPoolGiveTheRowsOfTheWholeSegments) {
  // The longest crosses a worker's range and ends inside a tile; the last
  // segments are shorter, one shorter than a header.
  const size_t big = 4 * 1048576 + 70001;
  SegmentFiles s({big, big, big, 1048576 + 7, 600});
  for (int k : {2, 4, 16}) {
    SCOPED_TRACE(k);
    Rows rows(static_cast<size_t>(k), std::vector<uint8_t>(big));
    uint8_t seen[2][kIndexHeaderSize] = {};
    EncodeFailure failure;
    // Behind the split; with K = 16 the set is complete and the caller
    // and more threads join the batch.
    EncodeBatch first = Batch(k, rows, s, 0, 3, 0, 1);
    first.background = true;
    const std::atomic<bool> hurry{k == 16};
    first.hurry = &hurry;
    first.hurryThreads = 3;
    ASSERT_TRUE(EncodeSegments(first, seen, failure));
    ASSERT_TRUE(EncodeSegments(Batch(k, rows, s, 3, 5, 0, 1), seen, failure));
    EXPECT_TRUE(rows == Expected(k, k, s.bytes, 0, big));
    for (int j = 0; j < 2; ++j)
      EXPECT_TRUE(std::equal(seen[j], seen[j] + kIndexHeaderSize, s.bytes[size_t(j)].begin()));
  }
}

// Past the code's bound a set keeps the parity alone: the XOR of every
// segment, whatever its number.
TEST(SplitEncoder, ParityAloneIsTheXorBeyondTheCodesColumns) {
  SegmentFiles s({70000, 65536, 3});
  Rows rows(1, std::vector<uint8_t>(70000));
  uint8_t seen[2][kIndexHeaderSize] = {};
  EncodeFailure failure;
  ASSERT_TRUE(EncodeSegments(Batch(4, rows, s, 0, 3, 300, 2), seen, failure));
  std::vector<uint8_t> x(70000);
  for (const auto& d : s.bytes)
    for (size_t b = 0; b < d.size(); ++b) x[b] ^= d[b];
  EXPECT_TRUE(rows[0] == x);
}

TEST(SplitEncoder, AFailedReadNamesItsSegmentAndAStopEndsTheBatch) {
  SegmentFiles s({5000, 5000, 5000});
  Rows rows(2, std::vector<uint8_t>(5000));
  uint8_t seen[2][kIndexHeaderSize] = {};
  s.files[1].Close();
  EncodeFailure failure;
  EXPECT_FALSE(EncodeSegments(Batch(2, rows, s, 0, 3, 0, 2), seen, failure));
  EXPECT_EQ(failure.source, 1);
  EXPECT_EQ(failure.err, EBADF);

  SegmentFiles t({5000, 5000});
  std::atomic<bool> stop{true};
  EncodeBatch b = Batch(2, rows, t, 0, 2, 0, 2);
  b.stop = &stop;
  EncodeFailure none;
  EXPECT_FALSE(EncodeSegments(b, seen, none));
  EXPECT_EQ(none.source, -1);
}

}  // namespace
}  // namespace tess::testing
