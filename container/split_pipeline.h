#pragma once
// The moving parts of a standard split: reading the source, compressing
// blocks and writing segments. Each runs inline (the reference) or on helper
// threads; the splitter's loop is the same either way, so the bytes written
// are the same either way.

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "container/segment_format.h"
#include "platform/file.h"
#include "platform/thread_annotations.h"

namespace tess {

// Bytes kept alive by their owner (a pooled page or block buffer).
struct ByteRun {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> hold;
};

// One chunk of the source as the loop reads it: at most two runs.
// (clang-tidy 14 takes the implicit copy of parts[] for a reserved name.)
struct Chunk {  // NOLINT(bugprone-reserved-identifier)
  int64_t pos = 0;
  size_t got = 0;
  ByteRun parts[2];
  int count = 0;
  void Clear() { *this = Chunk(); }
  void CopyTo(uint8_t* dst) const;
};

// Buffers in each pool of a threaded split: every holder may keep its most
// at once and one more is spare, so a Get never waits for a buffer that
// nobody will give back. Chunks are at most one page long.
struct SplitPoolSizes {
  int pages = 0;   // source pages, for lookaheadChunks chunks read ahead
  int blocks = 0;  // compressed-block buffers, for compressThreads workers
};
SplitPoolSizes SizeSplitPools(int lookaheadChunks, int compressThreads);
constexpr size_t kSplitPageSize = 1048576;

// Fixed-size buffers handed out as shared pointers; a buffer goes back to
// the pool when its last holder lets go. Get blocks while none is free.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static std::shared_ptr<BufferPool> Make(size_t bufferSize, int count);  // null without memory
  ~BufferPool();
  // Null once the pool is closed.
  std::shared_ptr<uint8_t> Get();
  // Wakes every waiting Get with null.
  void Close();
  size_t bufferSize() const { return size_; }

 private:
  BufferPool() = default;
  size_t size_ = 0;
  std::vector<uint8_t*> all_;
  Mutex mutex_;
  std::vector<uint8_t*> free_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::condition_variable cv_;
};

// A bounded first-in first-out queue between two threads.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue was closed.
  bool Push(T item) {
    MutexLock lock(mutex_);
    not_full_.wait(lock.native(), [&]() REQUIRES(mutex_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  // False when closed and empty.
  bool Pop(T& item) {
    MutexLock lock(mutex_);
    not_empty_.wait(lock.native(), [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void Close() {
    MutexLock lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  // Closes and throws away what is queued.
  void Abandon() {
    std::deque<T> dropped;
    {
      MutexLock lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      not_empty_.notify_all();
      not_full_.notify_all();
    }
  }

 private:
  const size_t capacity_;
  Mutex mutex_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::condition_variable not_empty_, not_full_;
};

// Reads the source in order. Inline: one read of e bytes into one buffer.
// Threaded: a reader thread fills 1 MiB pages ahead of the loop.
class SplitSource {
 public:
  SplitSource(File& file, bool threaded, size_t chunkSize, int lookaheadChunks);
  ~SplitSource();
  SplitSource(const SplitSource&) = delete;
  SplitSource& operator=(const SplitSource&) = delete;

  // Reads stop after limit bytes, so a source that grows during the split
  // is split to the size measured at its start. Set before Start.
  void SetLimit(int64_t limit) { limit_ = limit; }
  // Allocates the buffers and starts the reader; false without memory.
  bool Start();
  // The next chunk of up to e bytes. False on a read error (err() holds errno).
  bool Next(size_t e, Chunk& out);
  // Threaded only: the bytes [pos, pos + len) at or after the loop's
  // position, without consuming them; shorter at the end of the source.
  // False when they cannot be had (read error, or not threaded).
  bool Peek(int64_t pos, size_t len, Chunk& out);
  int err() const { return err_; }
  // Inline mode: the one data buffer (chunkSize bytes).
  uint8_t* buffer() { return buffer_.data(); }
  void Stop();

 private:
  struct Page {
    std::shared_ptr<uint8_t> data;
    size_t size = 0;
    int err = 0;        // read failed (errno)
    bool last = false;  // the source ends in or after this page
  };
  bool PageAt(size_t index, Page*& page);  // index into pages_, pulling as needed
  bool Gather(int64_t pos, size_t len, Chunk& out);
  void ReaderLoop();

  File& file_;
  bool threaded_;
  size_t chunk_size_;
  int lookahead_;
  int err_ = 0;
  int64_t pos_ = 0;
  int64_t limit_ = INT64_MAX;
  AlignedBuffer buffer_;  // inline mode
  // Threaded mode.
  std::shared_ptr<BufferPool> pool_;
  std::unique_ptr<BoundedQueue<Page>> queue_;
  std::deque<Page> pages_;  // pages from pages_base_ on
  int64_t pages_base_ = 0;
  bool reader_done_ = false;  // the last page has been pulled
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// What went wrong in a segment write, for the loop's message.
struct SinkFailure {
  enum class Kind { None, Data, Header };
  Kind kind = Kind::None;
  std::string name;
  int err = 0;
};

// The message for a failed segment write or header write.
std::string SinkFailureText(const SinkFailure& f);

// Called on the writing thread once a segment file is closed.
class SegmentCloseListener {
 public:
  virtual ~SegmentCloseListener() = default;
  virtual void SegmentClosed(int number, const std::string& name, int64_t length) = 0;
};

// Writes the segment files. Inline: each call writes at once and returns
// its result. Threaded: calls are queued for a writer thread and return
// false once an earlier write has failed; Drain waits for all of them.
class SplitSink {
 public:
  SplitSink(bool threaded, SegmentCloseListener* listener);
  ~SplitSink();
  SplitSink(const SplitSink&) = delete;
  SplitSink& operator=(const SplitSink&) = delete;

  void Start();
  // The segment file that following writes go to.
  bool Begin(File file, int number);
  bool Placeholder();  // 1024 zero bytes at offset 0
  // frame (0, 4 or 12 bytes) then the payload. With crcFrame the 4-byte
  // frame is filled with the CRC-32 of the payload first.
  bool Block(const uint8_t* frame, size_t frameSize, bool crcFrame, Chunk payload);
  bool Header(const IndexHeader& header);  // at offset 0
  bool Close(int64_t length);
  // Waits for every queued write; false when one failed.
  bool Drain();
  // Drops queued writes and ends the writer.
  void Stop();
  SinkFailure failure();

 private:
  struct Command {
    enum class Kind { Begin, Placeholder, Block, Header, Close } kind = Kind::Close;
    File file;
    int number = 0;
    uint8_t frame[12] = {};
    size_t frameSize = 0;
    bool crcFrame = false;
    Chunk payload;
    IndexHeader header;
    int64_t length = 0;
  };
  bool Submit(Command cmd);
  bool Execute(Command& cmd);
  void Fail(SinkFailure::Kind kind, int err);
  void WriterLoop();

  bool threaded_;
  SegmentCloseListener* listener_;
  // The writer's (the caller's when inline).
  File file_;
  int number_ = 0;
  Mutex mutex_;
  std::condition_variable cv_;
  SinkFailure failure_ GUARDED_BY(mutex_);
  std::atomic<bool> failed_{false};
  // Commands queued and commands the writer has finished.
  int64_t submitted_ GUARDED_BY(mutex_) = 0;
  int64_t done_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<BoundedQueue<Command>> queue_;
  std::thread writer_;
};

// One compressed block as the splitter writes it.
struct CompressedBlock {
  int zret = 0;               // zlib's result; non-zero stops the split
  uint32_t storedLength = 0;  // zlib's size
  uint32_t blockCrc = 0;      // CRC-32 of the payload as stored
  Chunk payload;              // zlib stream, or the source bytes when it did not shrink
};

// A read the loop is expected to make.
struct PlannedRead {
  int64_t pos = 0;
  size_t size = 0;
};

// Compresses blocks with compress2 at level 1. Threaded: while the loop
// reads whole chunks it compresses the following chunks ahead on a pool;
// a result is used only for the very bytes the loop then reads.
class BlockCompressor {
 public:
  BlockCompressor(bool threaded, int threads, size_t chunkSize, SplitSource& source);
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  bool Start();  // false without memory
  CompressedBlock Compress(const Chunk& chunk);
  // Tells the compressor where the loop reads next and how much; it
  // compresses ahead only while that is a whole chunk. room is how far the
  // segment may still grow with every read a whole chunk; chunks that would
  // likely fall past it are not compressed ahead.
  // With closesAfter the segment ends after the next block whatever its
  // size, so the chunks after it start a fresh segment with newRoom.
  // nextFirst: the size of the new segment's first read (0: a whole chunk).
  void Ahead(int64_t pos, size_t e, int64_t room = INT64_MAX, bool closesAfter = false, int64_t newRoom = 0,
             size_t nextFirst = 0);
  // Compresses ahead exactly the reads the loop expects to make next, in
  // order; jobs ahead that differ from them are dropped.
  void AheadPlan(const std::vector<PlannedRead>& plan);
  void Stop();
  int lookahead() const { return depth_; }

 private:
  struct Job {
    Chunk input;
    size_t want = 0;  // bytes asked for; fewer only at the end of the source
    CompressedBlock result;
    bool done = false;
  };
  CompressedBlock Run(const Chunk& chunk, uint8_t* scratch, const std::shared_ptr<uint8_t>& out, size_t capacity);
  void WorkerLoop(int index);
  void DropAhead() REQUIRES(mutex_);
  void DropAheadFrom(size_t keep) REQUIRES(mutex_);  // drops the jobs ahead after the first keep
  void NoteGrowth(const CompressedBlock& b) REQUIRES(mutex_);

  bool threaded_;
  int threads_;
  size_t chunk_size_;
  int depth_ = 0;
  SplitSource& source_;
  // Inline mode, and blocks the loop compresses itself.
  CCompressionBuffer out_;
  AlignedBuffer scratch_;
  std::vector<AlignedBuffer> worker_scratch_;
  // Threaded mode.
  std::shared_ptr<BufferPool> out_pool_;
  Mutex mutex_;
  std::deque<std::shared_ptr<Job>> ahead_ GUARDED_BY(mutex_);  // in source order
  int64_t next_pos_ GUARDED_BY(mutex_) = -1;                   // where the next speculative job starts
  double block_growth_ GUARDED_BY(mutex_) = 0;                 // recent average of bytes written per block
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<Job>> work_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace tess
