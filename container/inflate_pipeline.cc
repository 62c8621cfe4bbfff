#include "container/inflate_pipeline.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "container/segment_format.h"
#include "container/segment_input.h"
#include "platform/file.h"

namespace tess {

FrameRead ParseCompressedFrame(const uint8_t frame[12]) {
  const CompressedFrame f = CompressedFrame::Load(frame);
  FrameRead r;
  r.blockCrc = f.blockCrc;
  r.packed = f.storedLength < f.rawLength;
  r.length = r.packed ? f.storedLength : f.rawLength;
  // Never read more than the block buffer holds. Every block carries at
  // least one byte, so a frame announcing none or more than 1 MiB is
  // damage, tested like a wrong CRC.
  if (r.length > kMaxBlockData || r.length == 0 || f.rawLength == 0) {
    r.damaged = true;
    if (r.length > kMaxBlockData) r.length = kMaxBlockData;
  }
  return r;
}

InflatePipeline::InflatePipeline(SlotPool& slots, int threads, int depth, int64_t minRun)
    : slots_(slots), depth_(depth > 0 ? static_cast<size_t>(depth) : 1), minRun_(minRun) {
  for (int k = 0; k < threads; ++k) pool_.emplace_back([this] { PoolLoop(); });
  // One reader serves every segment (a thread per segment costs more than
  // a small segment's blocks).
  if (threads > 0) reader_ = std::thread([this] { ReaderThread(); });
}

InflatePipeline::~InflatePipeline() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopPool_ = true;
  }
  workCv_.notify_all();
  changed_.notify_all();
  for (std::thread& t : pool_) t.join();
  if (reader_.joinable()) reader_.join();
}

bool InflatePipeline::Start(SegmentInput& in, const uint8_t frame[12], int64_t position, int64_t stopAt) {
  if (running() || pool_.empty() || stopAt - position < minRun_) return false;
  const int64_t offset = in.Seek(0, SeekMethod::Current);
  if (offset < 0) return false;
  in_ = &in;
  loopOffset_ = offset;
  std::memcpy(readerFrame_, frame, sizeof(readerFrame_));
  std::lock_guard<std::mutex> lock(mutex_);
  readerDone_ = false;
  stopReader_ = false;
  runPosition_ = position;
  runStopAt_ = stopAt;
  readerActive_ = true;
  changed_.notify_all();
  return true;
}

void InflatePipeline::ReaderThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopPool_ || readerActive_; });
    if (stopPool_) return;
    const int64_t position = runPosition_, stopAt = runStopAt_;
    lock.unlock();
    ReaderLoop(position, stopAt);
    lock.lock();
    readerActive_ = false;
    changed_.notify_all();
  }
}

// The loop's own reads, made in advance: a frame, then the payload it
// announces, until the segment ends for the loop or a read fails.
void InflatePipeline::ReaderLoop(int64_t position, int64_t stopAt) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopReader_ || blocks_.size() < depth_; });
      if (stopReader_) break;
    }
    auto b = std::make_shared<Block>();
    b->frameGot = in_->Read(readerFrame_, kCompressedFrameSize);
    b->frameErr = errno;
    std::memcpy(b->frame, readerFrame_, sizeof(b->frame));
    bool last = b->frameGot < static_cast<int64_t>(kCompressedFrameSize);
    if (b->frameGot >= 0) {
      position += b->frameGot;
      const FrameRead fr = ParseCompressedFrame(readerFrame_);
      b->hasPayload = true;
      b->wanted = fr.length;
      b->frameCrc = fr.blockCrc;
      b->payload.slot = slots_.Acquire();
      b->payload.got = in_->Read(b->payload.slot, static_cast<size_t>(fr.length));
      b->payload.err = errno;
      const int64_t got = b->payload.got;
      b->packed = fr.packed && got > 0 && !fr.damaged;
      if (b->packed) b->payload.inflated = slots_.Acquire();
      if (got < fr.length) last = true;
      if (got > 0) position += got;
      if (position >= stopAt) last = true;
    }
    // A block stored as it was has only its CRC to check: done here, while
    // its bytes are in this core's cache.
    const bool toPool = b->packed;
    if (b->hasPayload && b->payload.got > 0 && !toPool) Work(*b);
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(b);
    if (toPool)
      work_.push_back(b);
    else
      b->done = true;
    workCv_.notify_one();
    changed_.notify_all();
    if (last) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

void InflatePipeline::Work(Block& b) {
  AheadPayload& p = b.payload;
  p.crc = Crc32(p.slot, static_cast<size_t>(p.got));
  // A block whose CRC is wrong is repaired by the loop: no use inflating it.
  if (!b.packed || p.crc != b.frameCrc) return;
  uLongf destLen = kMaxBlockData;
  p.z = uncompress(p.inflated, &destLen, p.slot, static_cast<uLong>(p.got));
  p.inflatedLength = destLen;
}

void InflatePipeline::PoolLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workCv_.wait(lock, [this] { return stopPool_ || !work_.empty(); });
    if (work_.empty()) return;
    std::shared_ptr<Block> b = work_.front();
    work_.pop_front();
    lock.unlock();
    Work(*b);
    lock.lock();
    b->done = true;
    changed_.notify_all();
  }
}

bool InflatePipeline::ReadFrame(uint8_t frame[12], int64_t& got) {
  if (!running()) return false;
  std::shared_ptr<Block> b;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !blocks_.empty() || readerDone_; });
    if (!blocks_.empty() && !blocks_.front()->frameTaken) b = blocks_.front();
  }
  if (!b) {
    // The input is back where the loop stands, or lost: then the read fails.
    if (Stop()) return false;
    got = -1;
    return true;
  }
  b->frameTaken = true;
  std::memcpy(frame, b->frame, sizeof(b->frame));
  got = b->frameGot;
  if (got > 0) loopOffset_ += got;
  if (got < 0) errno = b->frameErr;
  return true;
}

bool InflatePipeline::ReadPayload(int64_t wanted, AheadPayload& out) {
  if (!running()) return false;
  std::shared_ptr<Block> b;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!blocks_.empty() && blocks_.front()->frameTaken && blocks_.front()->hasPayload &&
        blocks_.front()->wanted == wanted) {
      b = blocks_.front();
      // Not picked up yet: the loop, which would only wait, does it itself.
      auto queued = std::find(work_.begin(), work_.end(), b);
      if (queued != work_.end()) {
        work_.erase(queued);
        lock.unlock();
        Work(*b);
        lock.lock();
        b->done = true;
      }
      changed_.wait(lock, [&] { return b->done; });
      blocks_.pop_front();
      changed_.notify_all();
    }
  }
  if (!b) {
    if (Stop()) return false;
    const int err = errno;
    out = AheadPayload();
    out.slot = slots_.Acquire();
    out.got = -1;
    errno = out.err = err;
    return true;
  }
  out = b->payload;
  if (out.got > 0) loopOffset_ += out.got;
  if (out.got < 0) errno = out.err;
  return true;
}

void InflatePipeline::Release(Block& b) {
  if (b.payload.slot) slots_.Recycle(b.payload.slot);
  if (b.payload.inflated) slots_.Recycle(b.payload.inflated);
  b.payload.slot = b.payload.inflated = nullptr;
}

bool InflatePipeline::Stop() {
  if (!running()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopReader_ = true;
  }
  changed_.notify_all();
  std::deque<std::shared_ptr<Block>> dropped;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
      if (readerActive_) return false;
      for (const auto& b : blocks_)
        if (!b->done) return false;
      return true;
    });
    dropped.swap(blocks_);
  }
  for (auto& b : dropped) Release(*b);
  SegmentInput* in = in_;
  in_ = nullptr;
  return in->Seek(loopOffset_, SeekMethod::Begin) >= 0;
}

}  // namespace tess
