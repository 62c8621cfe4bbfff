#pragma once
// Adds finished data segments into the rows of the recovery code while a
// split goes on: row 0 is the XOR parity, rows 1..K-1 the extra recovery
// segments. A batch of segments is read back at the same offsets, a tile
// at a time, so each row byte is read and written once per batch however
// many segments the batch holds; the offsets are shared out among a pool.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/segment_format.h"
#include "platform/file.h"

namespace tess {

struct EncodeSource {
  int number = 0;  // the data segment's column in the code
  const File* file = nullptr;
  int64_t length = 0;
};

struct EncodeFailure {
  int source = -1;  // index into the batch of the segment whose read failed
  int err = 0;
};

// The bytes a tile covers: its rows and source stay in a core's cache.
size_t EncodeTileSize(int rows);

struct EncodeBatch {
  int k = 1;                   // the code's row count, for its coefficients
  std::vector<uint8_t*> rows;  // row 0 (parity) first; each at least longest bytes
  std::vector<EncodeSource> sources;
  int64_t longest = 0;  // the longest source
  int threads = 1;
  // Behind the split: the pool's threads yield to the split's own (the
  // in-order digest, the reader and the writer), and the caller only waits.
  bool background = false;
  // Set while a background batch runs: the set is complete and waits for
  // it, so the caller and more threads, up to hurryThreads, join it.
  const std::atomic<bool>* hurry = nullptr;
  int hurryThreads = 1;
  const std::atomic<bool>* stop = nullptr;
};

// Adds every source into the rows over [0, longest): row 0 gets the XOR of
// the sources, row r their Reed–Solomon combination. Segments 0 and 1's
// first kIndexHeaderSize bytes as read are kept in seenHeaders (zero-filled).
// False on a read failure (in failure) or when stop was set.
bool EncodeSegments(const EncodeBatch& batch, uint8_t seenHeaders[2][kIndexHeaderSize], EncodeFailure& failure);

}  // namespace tess
