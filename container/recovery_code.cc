/*
 * Builds recovery rows from data segments and recomputes lost segments, both through ISA-L's
 * table-driven GF(2^8) routines. RowUpdater takes one data column at a time, in whatever order,
 * while ErasureDecoder needs all its sources together. Init must succeed before Decode, which only
 * reads the tables and so can run for one byte range after another.
 */
#include "container/recovery_code.h"

#include <isa-l/erasure_code.h>

#include <algorithm>

namespace tess {

uint8_t RecoveryCoefficient(int k, int row, int64_t column) {
  // The row must stay below k: y is at least k, so row ^ y is then nonzero and has an inverse.
  // With k = 3, row 1, column 0: y is 3 and the result 3 * inv(2) = 143.
  const auto y = static_cast<uint8_t>(k + column);
  // Addition in GF(2^8) is XOR; x0 = 0.
  return gf_mul(y, gf_inv(static_cast<uint8_t>(row ^ y)));
}

RowUpdater::RowUpdater(int k, int firstRow, int rows) : k_(k), first_(firstRow), rows_(rows) {
  tables_.resize(32 * static_cast<size_t>(rows));
}

void RowUpdater::Add(int64_t column, const uint8_t* src, size_t n, uint8_t* const* out) {
  if (rows_ <= 0 || n == 0) return;
  if (column != column_) {
    std::vector<uint8_t> coefficients(static_cast<size_t>(rows_));
    for (int t = 0; t < rows_; ++t) coefficients[static_cast<size_t>(t)] = RecoveryCoefficient(k_, first_ + t, column);
    ec_init_tables(1, rows_, coefficients.data(), tables_.data());
    column_ = column;
  }
  // This XORs into out, so the rows must start as zeros.
  ec_encode_data_update(static_cast<int>(n), 1, rows_, 0, tables_.data(), const_cast<uint8_t*>(src),
                        const_cast<uint8_t**>(out));
}

bool ErasureDecoder::Init(int k, int64_t dataSegments, const std::vector<int64_t>& lost, const std::vector<int>& rows) {
  const size_t e = lost.size();
  if (e == 0 || rows.size() != e || !RecoveryCodeFits(dataSegments, k)) return false;
  lost_ = e;
  sources_ = static_cast<size_t>(dataSegments);  // N - e present data + e rows
  // M = C[rows][lost]; the lost bytes are M^-1 (p + sum over present j of C[.][j] d_j).
  std::vector<uint8_t> m(e * e), inv(e * e);
  for (size_t r = 0; r < e; ++r)
    for (size_t c = 0; c < e; ++c) m[r * e + c] = RecoveryCoefficient(k, rows[r], lost[c]);
  if (gf_invert_matrix(m.data(), inv.data(), static_cast<int>(e)) != 0) return false;
  matrix_.assign(e * sources_, 0);
  size_t s = 0;
  // With four data segments and 1 and 3 lost, columns 0 and 2 take places 0 and 1, and the two
  // rows places 2 and 3.
  for (int64_t j = 0; j < dataSegments; ++j) {
    if (std::find(lost.begin(), lost.end(), j) != lost.end()) continue;
    for (size_t l = 0; l < e; ++l) {
      uint8_t v = 0;
      for (size_t r = 0; r < e; ++r) v ^= gf_mul(inv[l * e + r], RecoveryCoefficient(k, rows[r], j));
      matrix_[l * sources_ + s] = v;
    }
    ++s;
  }
  for (size_t r = 0; r < e; ++r, ++s)
    for (size_t l = 0; l < e; ++l) matrix_[l * sources_ + s] = inv[l * e + r];
  tables_.resize(32 * e * sources_);
  ec_init_tables(static_cast<int>(sources_), static_cast<int>(e), matrix_.data(), tables_.data());
  return true;
}

void ErasureDecoder::Decode(size_t n, const uint8_t* const* sources, uint8_t* const* out) const {
  if (n == 0) return;
  ec_encode_data(static_cast<int>(n), static_cast<int>(sources_), static_cast<int>(lost_),
                 const_cast<uint8_t*>(tables_.data()), const_cast<uint8_t**>(sources), const_cast<uint8_t**>(out));
}

}  // namespace tess
