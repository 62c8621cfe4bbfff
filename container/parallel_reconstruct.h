#pragma once
// The XOR of several segments over a range, worked out in chunks on a pool
// ahead of the one thread that takes the chunks in order:
// the recreation of a missing segment from the others and the parity
// segment, at the speed of all the CPUs rather than one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tess {

class File;

class ParallelXor {
 public:
  // Bytes [from, to) of the XOR of sources, each read at the same offsets;
  // a source that ends gives zeros from there.
  ParallelXor(std::vector<const File*> sources, int64_t from, int64_t to);

  enum class Result { Done, ReadFailed, NoMemory, Stopped };
  // Calls take(data, length) for each chunk in order, on the calling
  // thread; take returns false to stop (nothing more is read then).
  // ReadFailed leaves failedSource() and failedErrno().
  Result Run(const std::function<bool(const uint8_t*, size_t)>& take);

  size_t failedSource() const { return failedSource_; }
  int failedErrno() const { return failedErrno_; }

  // Bytes per chunk, and how many workers a range gets (platform/cpus.h,
  // at most one per chunk).
  static constexpr size_t kChunk = 1048576;
  static int WorkersFor(int64_t length);

 private:
  std::vector<const File*> sources_;
  int64_t from_, to_;
  size_t failedSource_ = 0;
  int failedErrno_ = 0;
};

}  // namespace tess
