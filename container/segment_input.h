#pragma once
// The rebuild's view of one segment, so that recovery can hand it a segment
// computed from the others without knowing the rebuilder.

#include <cstddef>
#include <cstdint>

namespace tess {

enum class SeekMethod;

// One segment as the rebuild reads it: a file on disk, or (when a set is
// only inspected) a missing segment computed on the fly from the others.
class SegmentInput {
 public:
  virtual ~SegmentInput() = default;
  // Up to n bytes; fewer only at the end. -1 on error (errno set).
  virtual int64_t Read(void* buf, size_t n) = 0;
  // New position, or -1.
  virtual int64_t Seek(int64_t distance, SeekMethod method) = 0;
  virtual int64_t Size() = 0;
};

// A segment computed on the fly: a known length and a position that Read
// moves; Seek and Size need nothing else.
class ComputedSegmentInput : public SegmentInput {
 public:
  explicit ComputedSegmentInput(int64_t length) : length_(length) {}
  int64_t Seek(int64_t distance, SeekMethod method) override;
  int64_t Size() override { return length_; }

 protected:
  // Bytes Read may give from the position, at most n.
  int64_t Remaining(size_t n) const;
  int64_t length_;
  int64_t pos_ = 0;
};

}  // namespace tess
