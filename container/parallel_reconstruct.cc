#include "container/parallel_reconstruct.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "container/raid_parity.h"
#include "container/segment_format.h"
#include "platform/cpus.h"
#include "platform/file.h"
#include "platform/thread_annotations.h"

namespace tess {

namespace {

// Each worker works out whole chunks, taken in turn, into slots of a window
// ahead of the taker; a slotted chunk waits there for its turn. A source is
// read by one worker at a time, each starting at another source, so that
// its reads stay as they were in a pass that read one file after another.
class XorRun {
 public:
  XorRun(const std::vector<const File*>& sources, int64_t from, int64_t to, int workers)
      : sources_(sources), from_(from), to_(to), workers_(workers) {
    const auto chunk = static_cast<int64_t>(ParallelXor::kChunk);
    chunks_ = (to_ - from_ + chunk - 1) / chunk;
    slots_.resize(2 * static_cast<size_t>(workers_) + 2);
    held_.assign(slots_.size(), -1);
    reading_.resize(sources_.size());
    for (auto& m : reading_) m = std::make_unique<Mutex>();
  }

  ParallelXor::Result Run(const std::function<bool(const uint8_t*, size_t)>& take) {
    for (AlignedBuffer& b : slots_)
      if (!b.Allocate(ParallelXor::kChunk)) return ParallelXor::Result::NoMemory;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers_));
    for (int w = 0; w < workers_; ++w) pool.emplace_back([this] { Work(); });
    ParallelXor::Result result = Take(take);
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    freed_.notify_all();
    for (std::thread& t : pool) t.join();
    MutexLock lock(mutex_);
    if (result == ParallelXor::Result::Done && failure_ != ParallelXor::Result::Done) result = failure_;
    return result;
  }

  size_t failedSource() {
    MutexLock lock(mutex_);
    return failedSource_;
  }
  int failedErrno() {
    MutexLock lock(mutex_);
    return failedErrno_;
  }

 private:
  // Pieces of a chunk XORed at a time: the sum and one source's piece stay
  // in the core's cache.
  static constexpr size_t kPiece = 131072;

  size_t LengthOf(int64_t c) const {
    const auto chunk = static_cast<int64_t>(ParallelXor::kChunk);
    return static_cast<size_t>(std::min(chunk, to_ - from_ - c * chunk));
  }

  ParallelXor::Result Take(const std::function<bool(const uint8_t*, size_t)>& take) {
    for (int64_t c = 0; c < chunks_; ++c) {
      const size_t s = static_cast<size_t>(c) % slots_.size();
      {
        MutexLock lock(mutex_);
        while (held_[s] != c && failure_ == ParallelXor::Result::Done) worked_.wait(lock.native());
        if (failure_ != ParallelXor::Result::Done) return failure_;
      }
      if (!take(slots_[s].data(), LengthOf(c))) return ParallelXor::Result::Stopped;
      {
        MutexLock lock(mutex_);
        taken_ = c + 1;
      }
      freed_.notify_all();
    }
    return ParallelXor::Result::Done;
  }

  void Fail(ParallelXor::Result why, size_t source, int err) {
    {
      MutexLock lock(mutex_);
      if (failure_ == ParallelXor::Result::Done) {
        failure_ = why;
        failedSource_ = source;
        failedErrno_ = err;
      }
    }
    worked_.notify_all();
    freed_.notify_all();
  }

  // Chunk c into sum (scratch: a piece's room). False after Fail.
  bool Chunk(int64_t c, uint8_t* sum, uint8_t* scratch) {
    const size_t len = LengthOf(c);
    const int64_t offset = from_ + c * static_cast<int64_t>(ParallelXor::kChunk);
    const size_t count = sources_.size();
    std::memset(sum, 0, len);
    for (size_t p = 0; p < len; p += kPiece) {
      const size_t n = std::min(kPiece, len - p);
      for (size_t k = 0; k < count; ++k) {
        const size_t s = (static_cast<size_t>(c) + k) % count;
        Result<int64_t> got;
        {
          MutexLock one(*reading_[s]);
          got = sources_[s]->ReadAtShared(scratch, n, offset + static_cast<int64_t>(p));
        }
        if (!got.ok()) {
          Fail(ParallelXor::Result::ReadFailed, s, got.status.err());
          return false;
        }
        XorInto(sum + p, scratch, static_cast<size_t>(got.value));
      }
    }
    return true;
  }

  void Work() {
    AlignedBuffer scratch(kPiece);
    if (scratch.empty()) return Fail(ParallelXor::Result::NoMemory, 0, ENOMEM);
    for (;;) {
      int64_t c = 0;
      {
        MutexLock lock(mutex_);
        while (!stop_ && failure_ == ParallelXor::Result::Done && next_ < chunks_ &&
               next_ >= taken_ + static_cast<int64_t>(slots_.size()))
          freed_.wait(lock.native());
        if (stop_ || failure_ != ParallelXor::Result::Done || next_ >= chunks_) return;
        c = next_++;
      }
      const size_t s = static_cast<size_t>(c) % slots_.size();
      if (!Chunk(c, slots_[s].data(), scratch.data())) return;
      {
        MutexLock lock(mutex_);
        held_[s] = c;
      }
      worked_.notify_all();
    }
  }

  const std::vector<const File*>& sources_;
  const int64_t from_, to_;
  const int workers_;
  int64_t chunks_ = 0;
  std::vector<AlignedBuffer> slots_;
  // Held while a source is read: its reads (and what a test's fault hook
  // counts of them) come one at a time.
  std::vector<std::unique_ptr<Mutex>> reading_;
  Mutex mutex_;
  std::condition_variable worked_, freed_;
  std::vector<int64_t> held_ GUARDED_BY(mutex_);  // the chunk each slot holds, once worked out
  int64_t next_ GUARDED_BY(mutex_) = 0;           // the next chunk a worker takes
  int64_t taken_ GUARDED_BY(mutex_) = 0;          // chunks the taker is done with
  bool stop_ GUARDED_BY(mutex_) = false;
  ParallelXor::Result failure_ GUARDED_BY(mutex_) = ParallelXor::Result::Done;
  size_t failedSource_ GUARDED_BY(mutex_) = 0;
  int failedErrno_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

ParallelXor::ParallelXor(std::vector<const File*> sources, int64_t from, int64_t to)
    : sources_(std::move(sources)), from_(from), to_(std::max(from, to)) {}

int ParallelXor::WorkersFor(int64_t length) {
  const int64_t chunks = (length + static_cast<int64_t>(kChunk) - 1) / static_cast<int64_t>(kChunk);
  return static_cast<int>(std::clamp<int64_t>(PoolThreads(), 1, std::max<int64_t>(chunks, 1)));
}

ParallelXor::Result ParallelXor::Run(const std::function<bool(const uint8_t*, size_t)>& take) {
  if (to_ <= from_) return Result::Done;
  const int workers = static_cast<int>(
      std::clamp<int64_t>(WorkersFor(to_ - from_), 1, std::max<int64_t>(static_cast<int64_t>(sources_.size()), 1)));
  XorRun run(sources_, from_, to_, workers);
  const Result r = run.Run(take);
  failedSource_ = run.failedSource();
  failedErrno_ = run.failedErrno();
  return r;
}

}  // namespace tess
