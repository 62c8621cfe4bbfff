#include "container/split_encoder.h"

#include <isa-l/erasure_code.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "container/recovery_code.h"
#include "platform/thread_annotations.h"

namespace tess {
namespace {

// A background worker's nice value: the split's threads come first.
constexpr int kBackgroundNice = 5;

// The offsets a worker takes at a time: large enough that taking them
// costs nothing, small enough that the workers finish together.
constexpr int64_t kSpan = int64_t{4} << 20;

class BatchWork {
 public:
  BatchWork(const EncodeBatch& batch, uint8_t (*seen)[kIndexHeaderSize])
      : batch_(batch), seen_(seen), tile_(EncodeTileSize(static_cast<int>(batch.rows.size()))) {
    const size_t rows = batch.rows.size(), columns = batch.sources.size();
    std::vector<uint8_t> matrix(rows * columns);
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < columns; ++j)
        matrix[r * columns + j] =
            r == 0 ? 1 : RecoveryCoefficient(batch.k, static_cast<int>(r), batch.sources[j].number);
    tables_.resize(32 * rows * columns);
    ec_init_tables(static_cast<int>(columns), static_cast<int>(rows), matrix.data(), tables_.data());
  }

  void Work() {
    AlignedBuffer buffer;
    if (!buffer.Allocate(tile_)) {
      Fail(-1, ENOMEM);
      return;
    }
    std::vector<uint8_t*> outs(batch_.rows.size());
    for (;;) {
      if (failed_.load(std::memory_order_relaxed) || (batch_.stop && batch_.stop->load(std::memory_order_relaxed)))
        return;
      const int64_t begin = next_.fetch_add(kSpan, std::memory_order_relaxed);
      if (begin >= batch_.longest) return;
      const int64_t end = std::min(begin + kSpan, batch_.longest);
      for (int64_t off = begin; off < end; off += static_cast<int64_t>(tile_)) {
        const int64_t n = std::min(static_cast<int64_t>(tile_), end - off);
        for (size_t r = 0; r < outs.size(); ++r) outs[r] = batch_.rows[r] + off;
        if (!AddTile(off, n, buffer.data(), outs.data())) return;
      }
    }
  }

  // Work, counted for WaitDone.
  void CountedWork() {
    Work();
    MutexLock lock(mutex_);
    ++finished_;
    done_cv_.notify_all();
  }
  // True once `workers` CountedWork calls have returned, false after timeout.
  bool WaitDone(int workers, std::chrono::milliseconds timeout) {
    MutexLock lock(mutex_);
    return done_cv_.wait_for(lock.native(), timeout, [&]() REQUIRES(mutex_) { return finished_ >= workers; });
  }

  bool failed() const { return failed_.load(); }
  EncodeFailure failure() {
    MutexLock lock(mutex_);
    return failure_;
  }

 private:
  // Every source's bytes [off, off + n) into the rows' tiles at outs.
  bool AddTile(int64_t off, int64_t n, uint8_t* buffer, uint8_t* const* outs) {
    const auto columns = static_cast<int>(batch_.sources.size());
    for (int j = 0; j < columns; ++j) {
      const EncodeSource& s = batch_.sources[static_cast<size_t>(j)];
      if (off >= s.length) continue;
      const auto want = static_cast<size_t>(std::min(n, s.length - off));
      Result<int64_t> got = s.file->ReadAtShared(buffer, want, off);
      if (!got.ok()) {
        Fail(j, got.status.err());
        return false;
      }
      const auto have = static_cast<size_t>(got.value);
      if (off == 0 && s.number < 2) {
        std::memset(seen_[s.number], 0, kIndexHeaderSize);
        std::memcpy(seen_[s.number], buffer, std::min(have, kIndexHeaderSize));
      }
      if (have > 0)
        ec_encode_data_update(static_cast<int>(have), columns, static_cast<int>(batch_.rows.size()), j, tables_.data(),
                              buffer, const_cast<uint8_t**>(outs));
    }
    return true;
  }

  void Fail(int source, int err) {
    MutexLock lock(mutex_);
    if (failed_.exchange(true)) return;
    failure_ = EncodeFailure{source, err};
  }

  const EncodeBatch& batch_;
  uint8_t (*seen_)[kIndexHeaderSize];
  const size_t tile_;
  std::vector<uint8_t> tables_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> failed_{false};
  Mutex mutex_;
  EncodeFailure failure_ GUARDED_BY(mutex_);
  int finished_ GUARDED_BY(mutex_) = 0;
  std::condition_variable done_cv_;
};

}  // namespace

size_t EncodeTileSize(int rows) {
  // The rows' tiles and the source's within half of a 512 KiB L2.
  const size_t fit = 262144 / static_cast<size_t>(std::max(rows, 1) + 1);
  return std::clamp<size_t>(fit / 4096 * 4096, 16384, 65536);
}

bool EncodeSegments(const EncodeBatch& batch, uint8_t seenHeaders[2][kIndexHeaderSize], EncodeFailure& failure) {
  if (batch.sources.empty() || batch.rows.empty() || batch.longest <= 0) return true;
  BatchWork work(batch, seenHeaders);
  const int64_t spans = (batch.longest + kSpan - 1) / kSpan;
  const int threads = static_cast<int>(std::min<int64_t>(std::max(batch.threads, 1), spans));
  const int helpers = batch.background ? threads : threads - 1;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(helpers));
  for (int i = 0; i < helpers; ++i)
    pool.emplace_back([&work, &batch] {
      // Per thread on Linux; a failure leaves it at the split's priority.
      if (batch.background) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
      work.CountedWork();
    });
  if (!batch.background) work.Work();
  // The ranges are taken one at a time, so threads that join late share
  // what is left; they keep the caller's priority.
  while (batch.background && !work.WaitDone(helpers, std::chrono::milliseconds(10))) {
    if (!batch.hurry || !batch.hurry->load()) continue;
    const int more = static_cast<int>(std::min<int64_t>(std::max(batch.hurryThreads, 1), spans)) - 1;
    for (int i = 0; i < more; ++i) pool.emplace_back([&work] { work.Work(); });
    work.Work();
    break;
  }
  for (std::thread& t : pool) t.join();
  if (work.failed()) {
    failure = work.failure();
    return false;
  }
  return !(batch.stop && batch.stop->load());
}

}  // namespace tess
