#pragma once
// Reads the smart split's write phase ahead on a helper thread, in exactly
// the blocks the write loop asks for, and lays each block out in memory the
// way the segment write wants it.
//
// The kernel copies several times slower when the source and destination
// offsets differ within a cache line, and they nearly always do once
// headers were added in front of a segment's data. Each block is therefore
// read to an address aligned like its source offset and then moved, still
// hot in the cache, to one aligned like its offset in the segment, so both
// kernel copies run aligned.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/thread_annotations.h"

namespace tess {

// Size of the write loop's next read: up to the segment's end, at most
// blockSize, and never 0.
int64_t NextBlockSize(int64_t limit, int64_t pos, int64_t blockSize);

// Moves n bytes from base + from to base + to (ranges may overlap) with
// unaligned vector loads and stores; the library's memmove may pick the
// string instruction, which is as slow as the kernel's copy for such pairs.
void MoveWithin(uint8_t* base, size_t from, size_t to, size_t n);

class BlockReader {
 public:
  struct Block {
    int64_t pos = 0;  // source offset
    size_t want = 0;  // size asked for
    size_t got = 0;   // bytes read; fewer than want at the end
    const uint8_t* data = nullptr;
    int err = 0;  // read failed (errno)
  };

  // file is read at the offsets asked for (its position is not used).
  // limits: where each segment ends in the source, in order (the last one
  // past the end of the file).
  BlockReader(File& file, std::vector<int64_t> limits, int64_t fileSize, size_t blockSize);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Starts the helper thread; without one (no memory or no thread) the
  // blocks are read on the caller's thread when asked for. False only when
  // not even that is possible.
  bool Start();
  // The block at pos of want bytes; the previous block's memory is given
  // back. False when the read failed (errno set).
  bool Next(int64_t pos, size_t want, Block& out);
  // Segment `segment` (1 or later) holds source byte p at segment offset
  // p + base. Its blocks after the first wait for this.
  void SetSegmentBase(int segment, int64_t base);
  void Stop();

 private:
  struct Slot {
    uint8_t* mem = nullptr;  // blockSize + 2 lines
    Block block;
  };
  bool Allocate(int slots);
  int SegmentOf(int64_t pos) const;
  bool HeaderBlock(int segment, int64_t pos) const;
  // Reads the block at pos into slot and places it; false when stopped.
  bool Fill(Slot& slot, int64_t pos, size_t want, bool waitForBase);
  void ReaderLoop();
  bool ReadInline(int64_t pos, size_t want, Block& out);

  File& file_;
  const std::vector<int64_t> limits_;
  const int64_t fileSize_;
  const size_t blockSize_;
  uint8_t* arena_ = nullptr;  // mmap()ed, kSlots slots
  size_t arenaSize_ = 0;
  std::vector<Slot> slots_;

  Mutex mutex_;
  std::condition_variable ready_;              // a block was queued, or the reader ended
  std::condition_variable free_;               // a slot came back, a base was set, or stop
  std::deque<int> queued_ GUARDED_BY(mutex_);  // slot indexes, in source order
  std::vector<int> freeSlots_ GUARDED_BY(mutex_);
  int held_ GUARDED_BY(mutex_) = -1;                              // the slot the caller holds
  std::vector<std::optional<int64_t>> bases_ GUARDED_BY(mutex_);  // per segment, once known
  bool stop_ GUARDED_BY(mutex_) = false;
  bool readerDone_ GUARDED_BY(mutex_) = false;
  bool threaded_ = false;  // the caller's
  std::thread reader_;
};

}  // namespace tess
