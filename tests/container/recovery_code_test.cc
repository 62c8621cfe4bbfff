// The recovery code against a slow reference: GF(2^8) by shift and add,
// matrices solved by Gaussian elimination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "container/recovery_code.h"

namespace tess {
namespace {

// Holds RowUpdater and ErasureDecoder to plain GF(2^8) arithmetic done one bit at a time. Random
// segments are encoded by the code under test, its rows are compared with the reference rows, and
// then some segments are treated as lost and decoded from the remaining ones plus a choice of
// rows. The helpers take every segment to be as long as the first, and they start from zero-filled
// rows because contributions are added by XOR. Fixed seeds make the random bytes the same on each
// run.
uint8_t RefMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i, x <<= 1) {
    // Reducing before use keeps x below 256. For 0x80 times 2, one shift gives x = 0x100, then
    // 0x100 ^ 0x11D = 0x1D, which is the product.
    if (x & 0x100) x ^= 0x11D;
    if (b >> i & 1) r ^= x;
  }
  return static_cast<uint8_t>(r);
}

// Tries each nonzero value until the product is 1. Zero has no inverse and falls through to 0.
uint8_t RefInv(uint8_t a) {
  for (unsigned b = 1; b < 256; ++b)
    if (RefMul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  return 0;
}

// (x0 + yj) / (xr + yj), x = row, y = K + column.
uint8_t RefCoefficient(int k, int row, int column) {
  // y fits a byte only while k + column is at most 255. It then differs from row, which is below
  // k, so the divisor is not zero. Row 0 divides y by itself, giving 1, which makes that row a
  // plain XOR.
  const auto y = static_cast<uint8_t>(k + column);
  return RefMul(y, RefInv(static_cast<uint8_t>(row ^ y)));
}

using Segments = std::vector<std::vector<uint8_t>>;

Segments RefEncode(int k, const Segments& data) {
  Segments rows(static_cast<size_t>(k), std::vector<uint8_t>(data[0].size()));
  for (int r = 0; r < k; ++r)
    for (size_t j = 0; j < data.size(); ++j)
      for (size_t b = 0; b < data[j].size(); ++b)
        rows[static_cast<size_t>(r)][b] ^= RefMul(RefCoefficient(k, r, static_cast<int>(j)), data[j][b]);
  return rows;
}

Segments Encode(int k, const Segments& data) {
  Segments rows(static_cast<size_t>(k), std::vector<uint8_t>(data[0].size()));
  std::vector<uint8_t*> out;
  for (auto& r : rows) out.push_back(r.data());
  RowUpdater updater(k, 0, k);
  for (size_t j = 0; j < data.size(); ++j)
    updater.Add(static_cast<int64_t>(j), data[j].data(), data[j].size(), out.data());
  return rows;
}

// Decodes the lost segments from the others and the given rows; true when
// they come back bit-exact.
bool Recovers(int k, const Segments& data, const Segments& rows, const std::vector<int64_t>& lost,
              const std::vector<int>& use) {
  ErasureDecoder d;
  if (!d.Init(k, static_cast<int64_t>(data.size()), lost, use)) return false;
  // The order matters to Decode: surviving segments by rising index first, then the rows in the
  // order of use.
  std::vector<const uint8_t*> sources;
  for (size_t j = 0; j < data.size(); ++j)
    if (std::find(lost.begin(), lost.end(), static_cast<int64_t>(j)) == lost.end()) sources.push_back(data[j].data());
  for (int r : use) sources.push_back(rows[static_cast<size_t>(r)].data());
  // The 0xA5 fill exposes a decoder that leaves output bytes untouched or XORs onto what is
  // already there.
  Segments got(lost.size(), std::vector<uint8_t>(data[0].size(), 0xA5));
  std::vector<uint8_t*> out;
  for (auto& g : got) out.push_back(g.data());
  d.Decode(data[0].size(), sources.data(), out.data());
  for (size_t t = 0; t < lost.size(); ++t)
    if (got[t] != data[static_cast<size_t>(lost[t])]) return false;
  return true;
}

Segments RandomData(std::mt19937& rng, size_t n, size_t length) {
  Segments data(n, std::vector<uint8_t>(length));
  for (auto& s : data)
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  return data;
}

// Every subset of `of` with `size` members, in order.
void Subsets(int of, int size, std::vector<int64_t>& pick, const std::function<void(const std::vector<int64_t>&)>& f,
             int from = 0) {
  // f sees the working vector itself, so it must copy what it wants to keep. With of = 4 and size
  // = 2 it gets {0,1}, {0,2}, {0,3}, {1,2}, {1,3}, {2,3}.
  if (static_cast<int>(pick.size()) == size) return f(pick);
  for (int v = from; v < of; ++v) {
    pick.push_back(v);
    Subsets(of, size, pick, f, v + 1);
    pick.pop_back();
  }
}

TEST(RecoveryCode, RowsMatchTheReferenceAndRowZeroIsXor) {
  std::mt19937 rng(7);
  for (int k : {1, 2, 4, 16}) {
    Segments data = RandomData(rng, 9, 333);
    Segments rows = Encode(k, data);
    EXPECT_EQ(rows, RefEncode(k, data)) << "K=" << k;
    std::vector<uint8_t> x(333);
    for (auto& s : data)
      for (size_t b = 0; b < x.size(); ++b) x[b] ^= s[b];
    EXPECT_EQ(rows[0], x);
  }
  // Rows and data segments share the 256 field elements: 240 + 16 and 254 + 2 are exactly 256,
  // while 241 + 16 is 257.
  EXPECT_TRUE(RecoveryCodeFits(240, 16));
  EXPECT_FALSE(RecoveryCodeFits(241, 16));
  EXPECT_TRUE(RecoveryCodeFits(254, 2));
}

// K <= 4 on 7 segments: every set of up to K lost segments comes back from
// every choice of as many rows.
TEST(RecoveryCode, EveryLossOfUpToKSegmentsIsRecoveredFromAnyRows) {
  std::mt19937 rng(11);
  const int n = 7;
  for (int k = 1; k <= 4; ++k) {
    Segments data = RandomData(rng, n, 97);
    Segments rows = Encode(k, data);
    for (int e = 1; e <= k; ++e) {
      std::vector<int64_t> lost, use;
      Subsets(n, e, lost, [&](const std::vector<int64_t>& l) {
        std::vector<int64_t> r;
        // For k = 4 and e = 2 this makes 21 losses times 6 row pairs, 126 decodes.
        Subsets(k, e, r, [&](const std::vector<int64_t>& rowPick) {
          std::vector<int> usedRows(rowPick.begin(), rowPick.end());
          EXPECT_TRUE(Recovers(k, data, rows, l, usedRows)) << "K=" << k << " e=" << e;
        });
      });
    }
  }
}

// K = 16 at the field's bound (240 data segments): a seeded sample.
TEST(RecoveryCode, SixteenRowsAtTheBoundRecoverASample) {
  std::mt19937 rng(16);
  const int n = 240, k = 16;
  Segments data = RandomData(rng, n, 64);
  Segments rows = Encode(k, data);
  for (int trial = 0; trial < 40; ++trial) {
    const int e = 1 + static_cast<int>(rng() % k);
    std::vector<int64_t> all(n), lost;
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    // The head of a shuffled permutation gives e distinct losses.
    lost.assign(all.begin(), all.begin() + e);
    std::sort(lost.begin(), lost.end());
    std::vector<int> r(k);
    std::iota(r.begin(), r.end(), 0);
    std::shuffle(r.begin(), r.end(), rng);
    r.resize(static_cast<size_t>(e));
    std::sort(r.begin(), r.end());
    EXPECT_TRUE(Recovers(k, data, rows, lost, r)) << "trial " << trial;
  }
  // Beyond the bound, or fewer rows than losses: no decoder.
  ErasureDecoder d;
  EXPECT_FALSE(d.Init(k, n + 1, {0}, {0}));
  EXPECT_FALSE(d.Init(4, 10, {0, 1, 2}, {0, 1}));
}

}  // namespace
}  // namespace tess
