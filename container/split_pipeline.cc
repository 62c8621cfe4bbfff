/*
 * Moves a split's bytes from the source file to the segment files, optionally with background
 * threads around the caller's loop. SplitSource's reader fills pages, Next hands out chunks that
 * point into them, BlockCompressor may deflate those chunks, and SplitSink's writer puts the
 * result on disk. Chunks share ownership of their buffers, so nothing is copied on the way except
 * a chunk that straddles two pages and must be compressed. The buffers come from fixed pools,
 * which bounds the memory and makes a fast stage wait for a slow one. Without threads the same
 * calls do their work directly on the caller's thread.
 */
#include "container/split_pipeline.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "container/messages.h"
#include "platform/cpus.h"

namespace tess {

std::string SinkFailureText(const SinkFailure& f) {
  if (f.kind == SinkFailure::Kind::Header) return SplitHeaderWriteFailed(f.name, f.err);
  return SplitSegmentWriteFailed(f.name, f.err);
}
namespace {

constexpr size_t kPageSize = kSplitPageSize;
// SizeSplitPools counts on both queue lengths, as each queued entry can hold a buffer; raising one
// raises the pool sizes with it.
constexpr size_t kWriterQueue = 8;
constexpr size_t kReaderQueue = 4;

// zlib's CRC-32, through ISA-L (see Crc32).
uint32_t ChunkCrc(const Chunk& c) {
  // The CRC is carried from part to part, so a chunk split over two pages gives the same value as
  // the joined bytes.
  uint32_t crc = 0;
  for (int i = 0; i < c.count; ++i) crc = Crc32Update(crc, c.parts[i].data, c.parts[i].size);
  return crc;
}

}  // namespace

// Joins the parts in order; dst must have room for the sum of their sizes.
void Chunk::CopyTo(uint8_t* dst) const {
  for (int i = 0; i < count; ++i) {
    std::memcpy(dst, parts[i].data, parts[i].size);
    dst += parts[i].size;
  }
}

// Counts the buffers that can be held at the same moment, plus a spare. With fewer,
// BufferPool::Get could wait for a buffer that only the waiting thread would release. For 8
// look-ahead chunks and 4 compress threads, pages = 4 + 1 + 8 + 1 + 9 + 1 = 24, and blocks = 8 + 4
// + 1 + 9 + 1 = 23.
SplitPoolSizes SizeSplitPools(int lookaheadChunks, int compressThreads) {
  assert(lookaheadChunks >= 0 && compressThreads >= 0);
  const int writer = static_cast<int>(kWriterQueue) + 1;  // queued writes and the one being written
  SplitPoolSizes sizes;
  // The reader's queue and the page it fills; the look-ahead chunks from the
  // loop's position (one more page, as a chunk may straddle two); the writer.
  sizes.pages = static_cast<int>(kReaderQueue) + 1 + lookaheadChunks + 1 + writer + 1;
  // Results ahead (two per worker), workers still finishing dropped jobs,
  // the block the loop compresses itself, the writer.
  const int depth = compressThreads * 2;
  sizes.blocks = depth + compressThreads + 1 + writer + 1;
  assert(sizes.pages > static_cast<int>(kReaderQueue) + lookaheadChunks + writer + 1);
  assert(sizes.blocks > depth + compressThreads + writer);
  return sizes;
}

// ---------------------------------------------------------------------------

std::shared_ptr<BufferPool> BufferPool::Make(size_t bufferSize, int count) {
  std::shared_ptr<BufferPool> pool(new BufferPool());
  pool->size_ = bufferSize;
  // Rounded up because aligned_alloc wants a multiple of the alignment: 100 bytes become 128, and
  // an empty size still gets 32.
  size_t rounded = (bufferSize + 31) / 32 * 32;
  for (int i = 0; i < count; ++i) {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(32, rounded ? rounded : 32));
    if (!p) return nullptr;  // the pool frees what it has
    pool->all_.push_back(p);
    MutexLock lock(pool->mutex_);
    pool->free_.push_back(p);
  }
  return pool;
}

BufferPool::~BufferPool() {
  for (uint8_t* p : all_) std::free(p);
}

// Waits until a buffer is free or the pool is closed; null means closed, even if buffers are free.
// The deleter puts the buffer back on the free list instead of freeing it, and holds a reference
// to the pool, so a buffer may outlive the stage that created the pool.
std::shared_ptr<uint8_t> BufferPool::Get() {
  MutexLock lock(mutex_);
  cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return closed_ || !free_.empty(); });
  if (closed_) return nullptr;
  uint8_t* p = free_.back();
  free_.pop_back();
  auto self = shared_from_this();
  return std::shared_ptr<uint8_t>(p, [self](uint8_t* q) {
    MutexLock l(self->mutex_);
    self->free_.push_back(q);
    self->cv_.notify_one();
  });
}

void BufferPool::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------

SplitSource::SplitSource(File& file, bool threaded, size_t chunkSize, int lookaheadChunks)
    : file_(file), threaded_(threaded), chunk_size_(chunkSize), lookahead_(lookaheadChunks) {}

SplitSource::~SplitSource() { Stop(); }

// A threaded chunk may be at most one page long, so that it touches at most two pages, the number
// of parts Gather accepts. Without a thread one buffer is reused for every read.
bool SplitSource::Start() {
  if (!threaded_) return buffer_.Allocate(chunk_size_);
  assert(chunk_size_ <= kPageSize);
  pool_ = BufferPool::Make(kPageSize, SizeSplitPools(lookahead_, 0).pages);
  if (!pool_) return false;
  queue_ = std::make_unique<BoundedQueue<Page>>(kReaderQueue);
  reader_ = std::thread([this] { ReaderLoop(); });
  return true;
}

// Reads up to limit_ bytes, a page at a time, and marks the final page as last. If the limit falls
// exactly on a page boundary, the next round wants 0 bytes and pushes an empty last page, so the
// consumer still sees an end.
void SplitSource::ReaderLoop() {
  int64_t readerPos = 0;
  while (!stop_.load()) {
    Page page;
    page.data = pool_->Get();
    if (!page.data) break;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPageSize), limit_ - readerPos));
    int64_t n = want > 0 ? file_.Read(page.data.get(), want) : 0;
    if (n > 0) readerPos += n;
    if (n < 0) {
      // Never 0, since Gather recognises a failed page by a nonzero err.
      page.err = errno ? errno : EIO;
      page.last = true;
    } else {
      page.size = static_cast<size_t>(n);
      page.last = page.size < kPageSize;
    }
    bool last = page.last;
    if (!queue_->Push(std::move(page))) break;
    if (last) break;
  }
  queue_->Close();
}

// Finds a page by its index from the front of pages_, taking more from the queue as needed, which
// may wait for the reader. Pages fetched early for Peek stay in pages_ for the later Next. No lock
// guards pages_, so Next and Peek belong on the same thread.
bool SplitSource::PageAt(size_t index, Page*& page) {
  while (pages_.size() <= index) {
    if (reader_done_) return false;
    Page p;
    if (!queue_->Pop(p)) {
      reader_done_ = true;
      return false;
    }
    if (p.last) reader_done_ = true;
    pages_.push_back(std::move(p));
  }
  page = &pages_[index];
  return true;
}

// Builds a chunk from pointers into the pages. With a page size of P, pages_base_ at 0, pos = P -
// 100 and len = 300, it takes 100 bytes from page 0 and 200 from page 1. A result shorter than len
// with a true return means the source ended; a read error fails the whole chunk, even when its
// first part was good.
bool SplitSource::Gather(int64_t pos, size_t len, Chunk& out) {
  out.Clear();
  out.pos = pos;
  size_t index = static_cast<size_t>((pos - pages_base_) / static_cast<int64_t>(kPageSize));
  size_t off = static_cast<size_t>((pos - pages_base_) % static_cast<int64_t>(kPageSize));
  while (out.got < len) {
    Page* page = nullptr;
    if (!PageAt(index, page)) break;
    if (page->err) {
      err_ = page->err;
      return false;
    }
    if (page->size > off) {
      size_t take = std::min(page->size - off, len - out.got);
      if (out.count == 2) {  // cannot happen with chunks of at most one page
        err_ = EIO;
        return false;
      }
      out.parts[out.count++] = ByteRun{page->data.get() + off, take, page->data};
      out.got += take;
    }
    if (page->last) break;
    ++index;
    off = 0;
  }
  return true;
}

// Unthreaded, the chunk points into the one shared buffer and has no owner, so it is valid only
// until the following call. Threaded, the chunk keeps its pages alive itself.
bool SplitSource::Next(size_t e, Chunk& out) {
  if (!threaded_) {
    out.Clear();
    out.pos = pos_;
    e = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(e), std::max<int64_t>(limit_ - pos_, 0)));
    int64_t n = e > 0 ? file_.Read(buffer_.data(), e) : 0;
    if (n < 0) {
      err_ = errno;
      return false;
    }
    out.got = static_cast<size_t>(n);
    if (n > 0) out.parts[out.count++] = ByteRun{buffer_.data(), out.got, nullptr};
    pos_ += n;
    return true;
  }
  if (!Gather(pos_, e, out)) return false;
  pos_ += static_cast<int64_t>(out.got);
  // Pages wholly behind pos_ leave the window. Their buffers return to the pool only when the last
  // chunk that points into them is gone.
  while (!pages_.empty() && !pages_.front().last && pages_base_ + static_cast<int64_t>(kPageSize) <= pos_) {
    pages_.pop_front();
    pages_base_ += static_cast<int64_t>(kPageSize);
  }
  return true;
}

// Looks at bytes the loop has not reached yet, without moving pos_. Positions before pos_ are
// refused because their pages may have been dropped. It can wait for the reader, and the pages it
// pulls in stay held, which is why the page pool is sized by the look-ahead.
bool SplitSource::Peek(int64_t pos, size_t len, Chunk& out) {
  if (!threaded_ || pos < pos_) return false;
  int saved = err_;
  bool ok = Gather(pos, len, out);
  err_ = saved;  // the loop meets a read error itself when it gets there
  return ok;
}

// The reader may be waiting in the queue or in the pool, so both are shut before the join;
// otherwise the join could wait forever. Calling it again is harmless.
void SplitSource::Stop() {
  if (!threaded_ || !pool_) return;
  stop_ = true;
  pages_.clear();
  if (queue_) queue_->Abandon();
  pool_->Close();
  if (reader_.joinable()) reader_.join();
}

// ---------------------------------------------------------------------------

SplitSink::SplitSink(bool threaded, SegmentCloseListener* listener) : threaded_(threaded), listener_(listener) {}

SplitSink::~SplitSink() { Stop(); }

void SplitSink::Start() {
  if (!threaded_) return;
  queue_ = std::make_unique<BoundedQueue<Command>>(kWriterQueue);
  writer_ = std::thread([this] { WriterLoop(); });
}

// Keeps the first failure only, as later ones tend to follow from it. failed_ can be read without
// the lock; the details need mutex_.
void SplitSink::Fail(SinkFailure::Kind kind, int err) {
  MutexLock lock(mutex_);
  if (failure_.kind != SinkFailure::Kind::None) return;
  failure_.kind = kind;
  failure_.name = file_.path();
  failure_.err = err;
  failed_ = true;
}

SinkFailure SplitSink::failure() {
  MutexLock lock(mutex_);
  return failure_;
}

// Carries out one command, on the writer thread or, unthreaded, on the caller's. The commands act
// on the file of the latest Begin, so their order is the order of the bytes on disk.
bool SplitSink::Execute(Command& cmd) {
  switch (cmd.kind) {
    case Command::Kind::Begin:
      file_ = std::move(cmd.file);
      number_ = cmd.number;
      return true;
    case Command::Kind::Placeholder: {
      static const uint8_t zeros[kIndexHeaderSize] = {};
      // Reserves the header's space with zeros and leaves the position behind it, where the first
      // block goes. The zeros remain until a Header command replaces them.
      if (file_.Seek(0, SeekMethod::Begin) < 0 || !file_.Write(zeros, sizeof zeros)) {
        Fail(SinkFailure::Kind::Data, errno);
        return false;
      }
      return true;
    }
    case Command::Kind::Block: {
      // The checksum is taken here so that, with threads, its cost falls on the writer and not on
      // the split's loop. It fills the first four bytes of the frame, which must be written before
      // the payload.
      if (cmd.crcFrame) StoreLE32(cmd.frame, ChunkCrc(cmd.payload));
      if (cmd.frameSize > 0 && !file_.Write(cmd.frame, cmd.frameSize)) {
        Fail(SinkFailure::Kind::Data, errno);
        return false;
      }
      for (int i = 0; i < cmd.payload.count; ++i) {
        if (!file_.Write(cmd.payload.parts[i].data, cmd.payload.parts[i].size)) {
          Fail(SinkFailure::Kind::Data, errno);
          return false;
        }
      }
      cmd.payload.Clear();
      return true;
    }
    case Command::Kind::Header:
      // Leaves the position just past the header, so this has to follow the segment's last block;
      // a later block would overwrite data.
      if (file_.Seek(0, SeekMethod::Begin) < 0 || !file_.Write(cmd.header.bytes, kIndexHeaderSize)) {
        Fail(SinkFailure::Kind::Header, errno);
        return false;
      }
      return true;
    case Command::Kind::Close: {
      std::string name = file_.path();
      // A close that reports an error may have lost written data.
      if (!file_.Close()) {
        {
          MutexLock lock(mutex_);
          if (failure_.kind == SinkFailure::Kind::None) {
            failure_ = SinkFailure{SinkFailure::Kind::Data, name, errno};
            failed_ = true;
          }
        }
        return false;
      }
      // Reached only after a close without error. With threads the listener runs on the writer
      // thread, and no lock of the sink is held.
      if (listener_) listener_->SegmentClosed(number_, name, cmd.length);
      return true;
    }
  }
  return false;
}

// With threads, true only means the command was queued and no failure is known so far. An error in
// this command shows up in a later call or in Drain.
bool SplitSink::Submit(Command cmd) {
  if (!threaded_) return Execute(cmd);
  if (failed_.load()) return false;
  if (!queue_->Push(std::move(cmd))) return false;
  {
    // Counted once queued; Drain runs on this thread, so it sees the count
    // even when the writer has already finished the command.
    MutexLock lock(mutex_);
    ++submitted_;
  }
  return !failed_.load();
}

void SplitSink::WriterLoop() {
  Command cmd;
  while (queue_->Pop(cmd)) {
    // After a failure the commands are still taken and counted but not executed, so a full queue
    // empties and Drain reaches its count.
    if (!failed_.load()) Execute(cmd);
    // Drops the buffers and any file the command still holds before waiting for the next one; an
    // idle writer would otherwise keep them out of the pool.
    cmd = Command();
    MutexLock lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
}

bool SplitSink::Begin(File file, int number) {
  Command c;
  c.kind = Command::Kind::Begin;
  c.file = std::move(file);
  c.number = number;
  return Submit(std::move(c));
}

bool SplitSink::Placeholder() {
  Command c;
  c.kind = Command::Kind::Placeholder;
  return Submit(std::move(c));
}

bool SplitSink::Block(const uint8_t* frame, size_t frameSize, bool crcFrame, Chunk payload) {
  Command c;
  c.kind = Command::Kind::Block;
  // frameSize must fit the command's own frame array. The copy lets the caller reuse its frame at
  // once, while the payload is only referenced.
  if (frameSize) std::memcpy(c.frame, frame, frameSize);
  c.frameSize = frameSize;
  c.crcFrame = crcFrame;
  c.payload = std::move(payload);
  return Submit(std::move(c));
}

bool SplitSink::Header(const IndexHeader& header) {
  Command c;
  c.kind = Command::Kind::Header;
  c.header = header;
  return Submit(std::move(c));
}

bool SplitSink::Close(int64_t length) {
  Command c;
  c.kind = Command::Kind::Close;
  c.length = length;
  return Submit(std::move(c));
}

// Waits until the writer has dealt with every submitted command, then tells whether all went well.
// This is the point where a queued write's error is certain to be known.
bool SplitSink::Drain() {
  if (threaded_ && queue_) {
    MutexLock lock(mutex_);
    cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return done_ >= submitted_; });
  }
  return !failed_.load();
}

void SplitSink::Stop() {
  if (threaded_ && queue_) {
    queue_->Abandon();
    // The writer uses file_, so it must have ended before the file is closed below.
    if (writer_.joinable()) writer_.join();
  }
  file_.Close();
}

// ---------------------------------------------------------------------------

BlockCompressor::BlockCompressor(bool threaded, int threads, size_t chunkSize, SplitSource& source)
    : threaded_(threaded), threads_(threads), chunk_size_(chunkSize), source_(source) {}

BlockCompressor::~BlockCompressor() { Stop(); }

bool BlockCompressor::Start() {
  if (!out_.Allocate(chunk_size_)) return false;
  if (!threaded_) return true;
  if (threads_ < 1) threads_ = PoolThreads();
  // Up to depth_ jobs can hold pages of the source at once, so the source's lookaheadChunks has to
  // cover them.
  depth_ = threads_ * 2;
  out_pool_ = BufferPool::Make(CompressBoundOf(chunk_size_), SizeSplitPools(0, threads_).blocks);
  if (!out_pool_ || !scratch_.Allocate(chunk_size_)) return false;
  worker_scratch_.resize(static_cast<size_t>(threads_));
  for (auto& s : worker_scratch_)
    if (!s.Allocate(chunk_size_)) return false;
  for (int i = 0; i < threads_; ++i) workers_.emplace_back([this, i] { WorkerLoop(i); });
  return true;
}

// Compresses at level 1 and keeps whichever form is smaller; blockCrc covers the bytes kept. If
// 1000 bytes deflate to 1011, the payload is the 1000 original bytes, yet storedLength says 1011.
// compress2 needs contiguous input, so a two-part chunk is first joined in scratch; scratch may be
// null for a one-part chunk.
CompressedBlock BlockCompressor::Run(const Chunk& chunk, uint8_t* scratch, const std::shared_ptr<uint8_t>& out,
                                     size_t capacity) {
  CompressedBlock b;
  const uint8_t* src = chunk.count == 1 ? chunk.parts[0].data : scratch;
  if (chunk.count > 1) chunk.CopyTo(scratch);
  uint8_t* dst = out ? out.get() : out_.data();
  uLongf size = static_cast<uLongf>(capacity);
  b.zret = compress2(dst, &size, src, static_cast<uLong>(chunk.got), 1);
  if (b.zret != Z_OK) return b;
  b.storedLength = static_cast<uint32_t>(size);
  if (size < chunk.got) {
    b.blockCrc = Crc32(dst, size);
    b.payload.pos = chunk.pos;
    b.payload.got = size;
    b.payload.count = 1;
    b.payload.parts[0] = ByteRun{dst, size, out};
  } else {
    b.blockCrc = Crc32(src, chunk.got);
    b.payload = chunk;
  }
  return b;
}

// Uses the block compressed ahead if the oldest job has exactly this position and length, waiting
// for it if necessary. On a mismatch the guesses were wrong: all of them are dropped and the chunk
// is compressed on this thread.
CompressedBlock BlockCompressor::Compress(const Chunk& chunk) {
  if (!threaded_) return Run(chunk, nullptr, nullptr, out_.capacity());
  std::shared_ptr<Job> job;
  {
    MutexLock lock(mutex_);
    if (!ahead_.empty() && ahead_.front()->input.pos == chunk.pos && ahead_.front()->input.got == chunk.got) {
      job = ahead_.front();
      ahead_.pop_front();
      done_cv_.wait(lock.native(), [&] { return job->done; });
      NoteGrowth(job->result);
      return job->result;
    }
    DropAhead();
  }
  auto out = out_pool_->Get();
  if (!out) {
    CompressedBlock b;
    b.zret = Z_MEM_ERROR;
    return b;
  }
  CompressedBlock b = Run(chunk, scratch_.data(), out, out_pool_->bufferSize());
  MutexLock lock(mutex_);
  NoteGrowth(b);
  return b;
}

void BlockCompressor::NoteGrowth(const CompressedBlock& b) {
  double w = static_cast<double>(b.payload.got + kCompressedFrameSize);
  // A moving average with one eighth for the new block: from 40000, a block of 48000 gives 41000.
  // The first block sets the average outright.
  block_growth_ = block_growth_ > 0 ? block_growth_ * 0.875 + w * 0.125 : w;
}

// Call with mutex_ held. A job a worker has already taken still runs to its end; its result is
// freed with the last reference.
void BlockCompressor::DropAhead() {
  ahead_.clear();
  work_.clear();
  next_pos_ = -1;
}

void BlockCompressor::DropAheadFrom(size_t keep) {
  if (keep >= ahead_.size()) return;
  const auto from = ahead_.begin() + static_cast<std::ptrdiff_t>(keep), to = ahead_.end();
  // Jobs no worker has begun are removed from work_ first, while the range in ahead_ that
  // identifies them is still intact.
  std::erase_if(work_, [&](const std::shared_ptr<Job>& j) { return std::find(from, to, j) != to; });
  ahead_.erase(from, to);
}

// Guesses the reads that will follow and queues them for the workers. pos and e describe the next
// read, room and newRoom the space left in this segment and the next, and closesAfter says that
// the segment ends with this read. Jobs that still fit the forecast are kept, the rest dropped. A
// nextFirst of 0 stands for a full chunk.
void BlockCompressor::Ahead(int64_t pos, size_t e, int64_t room, bool closesAfter, int64_t newRoom, size_t nextFirst) {
  if (!threaded_) return;
  MutexLock lock(mutex_);
  if (nextFirst == 0) nextFirst = chunk_size_;
  if (e == 0) {
    DropAhead();
    return;
  }
  if (e != chunk_size_ && !closesAfter) {
    // The next reads depend on this block's size; a block compressed ahead
    // for exactly this read (a segment's cut first read) is kept.
    if (!ahead_.empty() && ahead_.front()->input.pos == pos && ahead_.front()->want == e)
      DropAheadFrom(1);
    else
      DropAhead();
    return;
  }
  // How many chunks ahead are likely to be read whole: each block is
  // expected to grow the segment by the recent average.
  double growth = block_growth_ > 0 ? block_growth_ : static_cast<double>(chunk_size_ + kCompressedFrameSize);
  // With a growth of 40000 and room for 100000, 1 + 2 = 3 chunks are likely; a negative room gives
  // none, though the limit below is at least 1.
  auto likely = [&](int64_t r) { return r < 0 ? 0 : 1 + static_cast<int64_t>(static_cast<double>(r) / growth); };
  // A cut first read of the next segment is the one block known after it.
  int64_t limit64 = e == chunk_size_ ? likely(room) : 1 + (nextFirst != chunk_size_ ? 1 : likely(newRoom));
  int limit = static_cast<int>(std::min<int64_t>(depth_, std::max<int64_t>(limit64, 1)));
  if (!ahead_.empty() && (ahead_.front()->input.pos != pos || ahead_.front()->input.got > e)) DropAhead();
  // After the segment that closes, the next one starts with a read of
  // nextFirst bytes.
  if (closesAfter && ahead_.size() > 1 && ahead_[1]->want != nextFirst) DropAheadFrom(1);
  // A cut read beyond the first: what follows depends on its size.
  if (ahead_.size() > 1 && ahead_.back()->want != chunk_size_) return;
  if (ahead_.empty()) {
    next_pos_ = pos;
  } else {
    const Chunk& last = ahead_.back()->input;
    if (last.got < ahead_.back()->want) return;  // the source ends in the last job
    next_pos_ = last.pos + static_cast<int64_t>(last.got);
  }
  while (static_cast<int>(ahead_.size()) < limit && next_pos_ >= 0) {
    auto job = std::make_shared<Job>();
    // With chunks of 65536, closesAfter, e = 20000 and nextFirst = 65000 from position 0, the jobs
    // cover [0, 20000) and [20000, 85000). The second is a cut read, so the look-ahead ends there.
    job->want = ahead_.empty() ? e : closesAfter && ahead_.size() == 1 ? nextFirst : chunk_size_;
    const int64_t peekPos = next_pos_;
    // Peek may wait for the reader, and the workers need this mutex to take and finish jobs
    // meanwhile. Workers never touch ahead_ or next_pos_, so both are unchanged when the lock is
    // taken again.
    lock.Unlock();
    bool ok = source_.Peek(peekPos, job->want, job->input);
    lock.Lock();
    if (!ok || job->input.got == 0) break;
    ahead_.push_back(job);
    work_.push_back(job);
    work_cv_.notify_one();
    if (job->input.got < job->want) break;
    next_pos_ += static_cast<int64_t>(job->input.got);
    if (ahead_.size() > 1 && job->want != chunk_size_) break;
  }
}

// Like Ahead, but for reads the caller already knows. The leading jobs that match the plan in
// position and size are kept: with jobs of 100 bytes at 0 and 100, a plan of 100 at 0 and 50 at
// 100 keeps only the first. The plan is not cut to depth_ here, so the caller must keep it within
// what the pools were sized for.
void BlockCompressor::AheadPlan(const std::vector<PlannedRead>& plan) {
  if (!threaded_) return;
  MutexLock lock(mutex_);
  size_t keep = 0;
  while (keep < ahead_.size() && keep < plan.size() && ahead_[keep]->input.pos == plan[keep].pos &&
         ahead_[keep]->want == plan[keep].size)
    ++keep;
  DropAheadFrom(keep);
  for (size_t k = keep; k < plan.size(); ++k) {
    if (!ahead_.empty() && ahead_.back()->input.got < ahead_.back()->want) break;  // the source ends there
    auto job = std::make_shared<Job>();
    job->want = plan[k].size;
    lock.Unlock();
    const bool ok = source_.Peek(plan[k].pos, job->want, job->input);
    lock.Lock();
    if (!ok || job->input.got == 0) break;
    ahead_.push_back(job);
    work_.push_back(job);
    work_cv_.notify_one();
  }
  next_pos_ = ahead_.empty() ? -1 : ahead_.back()->input.pos + static_cast<int64_t>(ahead_.back()->input.got);
}

void BlockCompressor::WorkerLoop(int index) {
  uint8_t* scratch = worker_scratch_[static_cast<size_t>(index)].data();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      MutexLock lock(mutex_);
      work_cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || !work_.empty(); });
      if (stop_) return;
      job = work_.front();
      work_.pop_front();
    }
    // Taken without the lock, as it may wait until the writer releases a block. If the pool was
    // closed, the job is still marked done with an error, so a Compress waiting for it wakes up.
    auto out = out_pool_->Get();
    CompressedBlock result;
    if (out)
      result = Run(job->input, scratch, out, out_pool_->bufferSize());
    else
      result.zret = Z_MEM_ERROR;
    MutexLock lock(mutex_);
    job->result = std::move(result);
    job->done = true;
    done_cv_.notify_all();
  }
}

void BlockCompressor::Stop() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    ahead_.clear();
    work_.clear();
    work_cv_.notify_all();
  }
  // Closing the pool wakes workers that wait for an output block; stop_ alone reaches only those
  // waiting for work. Both must happen before the join.
  if (out_pool_) out_pool_->Close();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace tess
