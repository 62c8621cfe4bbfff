#pragma once
// The Reed–Solomon code of a set's recovery segments over GF(2^8) (ISA-L's
// field, polynomial 0x11D). Row 0 is all ones, so recovery segment 1 is the
// XOR parity segment; rows 1..K-1 are the extra recovery segments.
//
// Row r's coefficient for data segment j is (x0 + yj) / (xr + yj) with
// xr = r and yj = K + j: a Cauchy matrix 1 / (xr + yj) with each column
// scaled by the nonzero x0 + yj. Every square submatrix of a Cauchy matrix
// (distinct x, distinct y, no x equal to a y) is nonsingular, and scaling a
// column by a nonzero value keeps it so; hence any e rows recover any e lost
// data segments. The x and y stay distinct while K + N <= 256.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess {

inline constexpr int kMaxRecoverySegments = 16;
inline constexpr int kCodeSymbols = 256;

// True when K rows over N data segments form the code above.
inline bool RecoveryCodeFits(int64_t dataSegments, int k) { return dataSegments + k <= kCodeSymbols; }

uint8_t RecoveryCoefficient(int k, int row, int64_t column);

// Adds the contribution of data segment `column` to rows [firstRow,
// firstRow + rows): out[t] ^= C[firstRow + t][column] * src.
class RowUpdater {
 public:
  RowUpdater(int k, int firstRow, int rows);
  void Add(int64_t column, const uint8_t* src, size_t n, uint8_t* const* out);

 private:
  int k_, first_, rows_;
  int64_t column_ = -1;
  std::vector<uint8_t> tables_;
};

// Recomputes lost data segments. Sources, in this order: the present data
// segments (every column not in lost, ascending) and then the recovery rows
// used (ascending); as many rows as lost segments.
class ErasureDecoder {
 public:
  // False when the rows cannot recover these losses (never for the code
  // above with distinct rows, as many as the losses).
  bool Init(int k, int64_t dataSegments, const std::vector<int64_t>& lost, const std::vector<int>& rows);
  // out[t] = lost segment t's bytes, n bytes from each source.
  void Decode(size_t n, const uint8_t* const* sources, uint8_t* const* out) const;
  size_t sourceCount() const { return sources_; }
  size_t lostCount() const { return lost_; }
  // The decode row of lost segment t over the sources.
  const std::vector<uint8_t>& matrix() const { return matrix_; }

 private:
  size_t sources_ = 0, lost_ = 0;
  std::vector<uint8_t> matrix_;  // lost × sources
  std::vector<uint8_t> tables_;
};

}  // namespace tess
