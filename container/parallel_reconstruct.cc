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

// Each worker owns some of the sources and reads them alone, in order, as
// the serial pass did (a short read ends a source there). Its share of a
// chunk is folded into the chunk's slot; the taker gets a slot once every
// worker has folded into it.
class XorRun {
 public:
  XorRun(const std::vector<const File*>& sources, int64_t from, int64_t to, int workers)
      : sources_(sources), from_(from), to_(to), workers_(workers) {
    const auto chunk = static_cast<int64_t>(ParallelXor::kChunk);
    chunks_ = (to_ - from_ + chunk - 1) / chunk;
    slots_.resize(2 * static_cast<size_t>(workers_) + 2);
    folds_.assign(slots_.size(), 0);
    for (auto& s : slots_) s.mutex = std::make_unique<Mutex>();
  }

  ParallelXor::Result Run(const std::function<bool(const uint8_t*, size_t)>& take) {
    for (Slot& s : slots_)
      if (!s.buffer.Allocate(ParallelXor::kChunk)) return ParallelXor::Result::NoMemory;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers_));
    for (int w = 0; w < workers_; ++w) pool.emplace_back([this, w] { Work(w); });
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
  struct Slot {
    AlignedBuffer buffer;
    std::unique_ptr<Mutex> mutex;  // held while a worker folds into it
    int folds = 0;                 // under mutex; reset by the taker
  };

  size_t LengthOf(int64_t c) const {
    const auto chunk = static_cast<int64_t>(ParallelXor::kChunk);
    return static_cast<size_t>(std::min(chunk, to_ - from_ - c * chunk));
  }

  ParallelXor::Result Take(const std::function<bool(const uint8_t*, size_t)>& take) {
    for (int64_t c = 0; c < chunks_; ++c) {
      const size_t s = static_cast<size_t>(c) % slots_.size();
      {
        MutexLock lock(mutex_);
        while (folds_[s] < workers_ && failure_ == ParallelXor::Result::Done) folded_.wait(lock.native());
        if (failure_ != ParallelXor::Result::Done) return failure_;
      }
      if (!take(slots_[s].buffer.data(), LengthOf(c))) return ParallelXor::Result::Stopped;
      {
        MutexLock folding(*slots_[s].mutex);
        slots_[s].folds = 0;
      }
      {
        MutexLock lock(mutex_);
        folds_[s] = 0;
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
    folded_.notify_all();
  }

  // Worker w's share of chunk c into part (scratch: a second buffer).
  // False after Fail.
  bool Share(int w, int64_t c, uint8_t* part, uint8_t* scratch, std::vector<bool>& ended) {
    const size_t len = LengthOf(c);
    const int64_t offset = from_ + c * static_cast<int64_t>(ParallelXor::kChunk);
    bool first = true;
    for (size_t s = static_cast<size_t>(w); s < sources_.size(); s += static_cast<size_t>(workers_)) {
      const size_t mine = s / static_cast<size_t>(workers_);
      uint8_t* into = first ? part : scratch;
      size_t got = 0;
      if (!ended[mine]) {
        const Result<int64_t> r = sources_[s]->ReadAtShared(into, len, offset);
        if (!r.ok()) {
          Fail(ParallelXor::Result::ReadFailed, s, r.status.err());
          return false;
        }
        got = static_cast<size_t>(r.value);
        ended[mine] = got < len;
      }
      if (first) {
        std::memset(part + got, 0, len - got);
      } else {
        XorInto(part, scratch, got);
      }
      first = false;
    }
    if (first) std::memset(part, 0, len);
    return true;
  }

  void Work(int w) {
    AlignedBuffer part(ParallelXor::kChunk), scratch(ParallelXor::kChunk);
    if (part.empty() || scratch.empty()) return Fail(ParallelXor::Result::NoMemory, 0, ENOMEM);
    std::vector<bool> ended((sources_.size() + static_cast<size_t>(workers_) - 1) / static_cast<size_t>(workers_));
    for (int64_t c = 0; c < chunks_; ++c) {
      {
        MutexLock lock(mutex_);
        while (!stop_ && failure_ == ParallelXor::Result::Done && c >= taken_ + static_cast<int64_t>(slots_.size()))
          freed_.wait(lock.native());
        if (stop_ || failure_ != ParallelXor::Result::Done) return;
      }
      if (!Share(w, c, part.data(), scratch.data(), ended)) return;
      const size_t s = static_cast<size_t>(c) % slots_.size();
      Slot& slot = slots_[s];
      {
        // The first fold of a chunk lays it down, the others XOR onto it.
        MutexLock folding(*slot.mutex);
        if (slot.folds++ == 0)
          std::memcpy(slot.buffer.data(), part.data(), LengthOf(c));
        else
          XorInto(slot.buffer.data(), part.data(), LengthOf(c));
      }
      {
        MutexLock lock(mutex_);
        ++folds_[s];
      }
      folded_.notify_all();
    }
  }

  const std::vector<const File*>& sources_;
  const int64_t from_, to_;
  const int workers_;
  int64_t chunks_ = 0;
  std::vector<Slot> slots_;
  Mutex mutex_;
  std::condition_variable folded_, freed_;
  std::vector<int> folds_ GUARDED_BY(mutex_);  // workers done with each slot's chunk
  int64_t taken_ GUARDED_BY(mutex_) = 0;       // chunks the taker is done with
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
