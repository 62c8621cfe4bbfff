/*
 * Hands a write loop source blocks that a helper thread has read ahead and shifted to their
 * alignment in the segment. ReaderLoop takes a free slot, Fill reads and places the block, and the
 * slot's index goes through queued_ to Next, which takes the slot back on the following call.
 * mutex_ guards the index lists, bases and flags; slot contents need no lock, since an index
 * belongs to one side at a time. For segments after the first, the caller must set the base before
 * asking for the second block, or both threads wait forever. Without a helper, or after an
 * unplanned request, the caller's thread reads.
 */
#include "mpeg/block_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tess {
namespace {

constexpr size_t kLine = 64;
constexpr int kSlots = 4;  // one being read, two queued, one with the caller

size_t Phase(int64_t offset) { return size_t(offset & int64_t(kLine - 1)); }

#if defined(__SSE2__)
inline void Move64(uint8_t* d, const uint8_t* s) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
  const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), e);
}
#endif

}  // namespace

// The lower bound of 1 keeps a position at or past the limit from giving an empty read. With limit
// 1000 and blockSize 64, pos 900 gives 64, pos 990 gives 10 and pos 1000 gives 1. blockSize must
// be at least 1 for the clamp to be valid.
int64_t NextBlockSize(int64_t limit, int64_t pos, int64_t blockSize) {
  return std::clamp<int64_t>(limit - pos, 1, blockSize);
}

void MoveWithin(uint8_t* base, size_t from, size_t to, size_t n) {
  if (from == to || n == 0) return;
  uint8_t* d = base + to;
  const uint8_t* s = base + from;
  size_t i = 0;
#if defined(__SSE2__)
  // Each step loads its 64 bytes before storing them, and a step never
  // stores over bytes a later step still has to load.
  if (to < from) {
    for (; i + 64 <= n; i += 64) Move64(d + i, s + i);
    std::memmove(d + i, s + i, n - i);
  } else {
    // Moving up, the copy runs from the end down so that source bytes are read before they are
    // overwritten. For n = 150 the steps move the 64 bytes at 86 and at 22, and memmove takes
    // bytes 0 to 21.
    size_t left = n;
    for (; left >= 64; left -= 64) Move64(d + left - 64, s + left - 64);
    std::memmove(d, s, left);
  }
#else
  std::memmove(d + i, s + i, n - i);
#endif
}

// bases_ is sized from the member limits_, as the parameter has been moved from by then; limits_
// must therefore stay declared before bases_.
BlockReader::BlockReader(File& file, std::vector<int64_t> limits, int64_t fileSize, size_t blockSize)
    : file_(file), limits_(std::move(limits)), fileSize_(fileSize), blockSize_(blockSize), bases_(limits_.size()) {
  if (!bases_.empty()) bases_[0] = 0;  // the first segment starts at the source's start
}

BlockReader::~BlockReader() {
  // The reader writes into the arena, so it must be joined before the memory is unmapped.
  Stop();
  if (arena_) ::munmap(arena_, arenaSize_);
}

bool BlockReader::Allocate(int slots) {
  // The spare lines leave room for a start up to 63 bytes into the slot. Rounding to 4096 keeps
  // each slot page aligned, so an offset from slot.mem has the same line phase as its address. A
  // blockSize of 65536 gives slots of 69632 bytes.
  const size_t slotSize = (blockSize_ + 2 * kLine + 4095) & ~size_t(4095);
  arenaSize_ = slotSize * size_t(slots);
  void* p = ::mmap(nullptr, arenaSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    arenaSize_ = 0;
    return false;
  }
  // Fewer page faults on the fresh buffers.
  ::madvise(p, arenaSize_, MADV_HUGEPAGE);
  arena_ = static_cast<uint8_t*>(p);
  slots_.resize(size_t(slots));
  for (int i = 0; i < slots; ++i) slots_[size_t(i)].mem = arena_ + slotSize * size_t(i);
  return true;
}

bool BlockReader::Start() {
  if (limits_.empty()) return false;
  if (Allocate(kSlots)) {
    {
      MutexLock lock(mutex_);
      for (int i = kSlots - 1; i >= 0; --i) freeSlots_.push_back(i);
    }
    try {
      reader_ = std::thread([this] { ReaderLoop(); });
      threaded_ = true;
      return true;
    } catch (const std::system_error&) {
      MutexLock lock(mutex_);
      freeSlots_.clear();
    }
    return true;  // one slot is enough to read inline
  }
  return Allocate(1);
}

int BlockReader::SegmentOf(int64_t pos) const {
  // A limit belongs to the segment that begins there: with limits 100 and 250, pos 99 is in
  // segment 0 and pos 100 in segment 1. Positions from 250 on count as the last segment.
  auto it = std::upper_bound(limits_.begin(), limits_.end(), pos);
  if (it == limits_.end()) return int(limits_.size()) - 1;
  return int(it - limits_.begin());
}

// The first block of a later segment stays at its source alignment and does not wait for a base,
// so the caller can get it before the base is known.
bool BlockReader::HeaderBlock(int segment, int64_t pos) const {
  return segment > 0 && pos == limits_[size_t(segment) - 1];
}

bool BlockReader::Fill(Slot& slot, int64_t pos, size_t want, bool waitForBase) {
  Block& b = slot.block;
  b = Block();
  b.pos = pos;
  b.want = want;
  const int segment = SegmentOf(pos);
  const size_t at = Phase(pos);
  if (want > blockSize_ || pos < 0) {  // more than a slot holds
    b.err = EINVAL;
    b.data = slot.mem;
    return true;
  }
  const int64_t n = file_.ReadAt(slot.mem + at, want, pos);
  // A failed read still yields a block: the error travels in it through the queue, and Next
  // reports it after the good blocks before it.
  if (n < 0) {
    b.err = errno ? errno : EIO;
    b.data = slot.mem + at;
    return true;
  }
  b.got = size_t(n);
  size_t place = at;
  if (!HeaderBlock(segment, pos)) {
    int64_t base = 0;
    {
      MutexLock lock(mutex_);
      if (waitForBase) {
        free_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || bases_[size_t(segment)].has_value(); });
        if (stop_) return false;
      }
      // The base can be unset here only when reading inline. Taking 0 then leaves the block where
      // it was read; its bytes are the same, only the alignment differs.
      base = bases_[size_t(segment)].value_or(0);
    }
    // For pos 1000 and base 30 the block was read at phase 40 and moves to phase 6, since 1030 =
    // 16 * 64 + 6.
    place = Phase(pos + base);
    MoveWithin(slot.mem, at, place, b.got);
  }
  b.data = slot.mem + place;
  return true;
}

void BlockReader::ReaderLoop() {
  int64_t pos = 0;
  for (;;) {
    const int segment = SegmentOf(pos);
    const size_t want = size_t(NextBlockSize(limits_[size_t(segment)], pos, int64_t(blockSize_)));
    int index;
    {
      MutexLock lock(mutex_);
      free_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || !freeSlots_.empty(); });
      if (stop_) break;
      index = freeSlots_.back();
      freeSlots_.pop_back();
    }
    Slot& slot = slots_[size_t(index)];
    if (!Fill(slot, pos, want, true)) break;
    const Block& b = slot.block;
    // An error, a short read or the end of the file ends the plan, but this block is still queued
    // so that the caller sees it.
    const bool last = b.err != 0 || b.got < want || pos + int64_t(b.got) >= fileSize_;
    {
      MutexLock lock(mutex_);
      queued_.push_back(index);
    }
    ready_.notify_one();
    if (last) break;
    pos += int64_t(b.got);
  }
  MutexLock lock(mutex_);
  readerDone_ = true;
  ready_.notify_all();
}

bool BlockReader::ReadInline(int64_t pos, size_t want, Block& out) {
  Slot& slot = slots_[0];
  Fill(slot, pos, want, false);
  out = slot.block;
  if (out.err) {
    errno = out.err;
    return false;
  }
  return true;
}

bool BlockReader::Next(int64_t pos, size_t want, Block& out) {
  if (!threaded_) return ReadInline(pos, want, out);
  int index = -1;
  {
    MutexLock lock(mutex_);
    // Giving the slot back lets the reader overwrite it, so the data pointer from the previous
    // call is dead from here on.
    if (held_ >= 0) {
      freeSlots_.push_back(held_);
      held_ = -1;
      free_.notify_all();
    }
    // The queue is looked at before readerDone_ matters, so blocks queued before the reader ended
    // are still delivered.
    ready_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !queued_.empty() || readerDone_; });
    if (!queued_.empty()) {
      index = queued_.front();
      queued_.pop_front();
    }
  }
  const Block* b = index >= 0 ? &slots_[size_t(index)].block : nullptr;
  if (!b || b->pos != pos || b->want != want) {
    // The loop asked for something the reader did not plan: from here on
    // every block is read when asked for.
    Stop();
    threaded_ = false;
    // Inline reading reuses slot 0, which is possible only because the reader has been joined by
    // now.
    return ReadInline(pos, want, out);
  }
  {
    MutexLock lock(mutex_);
    held_ = index;
  }
  out = *b;
  if (out.err) {
    errno = out.err;
    return false;
  }
  return true;
}

void BlockReader::SetSegmentBase(int segment, int64_t base) {
  if (segment < 0) return;
  {
    MutexLock lock(mutex_);
    if (size_t(segment) >= bases_.size()) return;
    bases_[size_t(segment)] = base;
  }
  // The reader waits on free_ for a base as well as for a slot, so a new base has to wake it.
  free_.notify_all();
}

void BlockReader::Stop() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  free_.notify_all();
  ready_.notify_all();
  // Call this without holding mutex_, which the reader needs in order to finish. The joinable test
  // lets the destructor call it again after an earlier stop.
  if (reader_.joinable()) reader_.join();
}

}  // namespace tess
