#include "container/inflate_pipeline.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "container/segment_naming.h"
#include "platform/file_util.h"

namespace tess {

namespace {
constexpr int kPoolNice = 2;
}  // namespace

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

InflatePipeline::InflatePipeline(SlotPool& slots, int threads, int depth, int64_t minRun, Inflater inflater)
    : slots_(slots), depth_(depth > 0 ? static_cast<size_t>(depth) : 1), minRun_(minRun), inflater_(inflater) {
  for (int k = 0; k < threads; ++k) pool_.emplace_back([this] { PoolLoop(); });
  // One reader serves every segment (a thread per segment costs more than
  // a small segment's blocks).
  if (threads > 0) reader_ = std::thread([this] { ReaderThread(); });
}

InflatePipeline::~InflatePipeline() {
  Stop();
  {
    MutexLock lock(mutex_);
    stopPool_ = true;
  }
  workCv_.notify_all();
  changed_.notify_all();
  for (std::thread& t : pool_) t.join();
  if (reader_.joinable()) reader_.join();
}

void InflatePipeline::Follow(const std::string& basePath, int64_t count) {
  MutexLock lock(mutex_);
  followBase_ = basePath;
  followCount_ = count;
}

bool InflatePipeline::Start(SegmentInput& in, int64_t segment, const uint8_t frame[12], int64_t position,
                            int64_t stopAt) {
  if (running() || pool_.empty()) return false;
  bool follows = false;
  {
    MutexLock lock(mutex_);
    follows = !followBase_.empty() && segment + 1 < followCount_;
  }
  if (!follows && stopAt - position < minRun_) return false;
  // Whatever was read ahead elsewhere is not what the loop reads now.
  DropAll();
  const int64_t offset = in.Seek(0, SeekMethod::Current);
  if (offset < 0) return false;
  in_ = &in;
  loopOffset_ = offset;
  lastEndedSegment_ = false;
  std::memcpy(readerFrame_, frame, sizeof(readerFrame_));
  MutexLock lock(mutex_);
  stopReader_ = false;
  run_ = Run{&in, segment, position, stopAt};
  readerActive_ = true;
  changed_.notify_all();
  return true;
}

void InflatePipeline::ReaderThread() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopPool_ && !readerActive_) changed_.wait(lock.native());
    if (stopPool_) return;
    Run run = run_;
    lock.Unlock();
    while (ReadSegment(run) && OpenNext(run)) {
    }
    lock.Lock();
    readerActive_ = false;
    changed_.notify_all();
  }
}

bool InflatePipeline::Push(std::shared_ptr<Block> b, bool toPool) {
  MutexLock lock(mutex_);
  blocks_.push_back(b);
  if (toPool)
    work_.push_back(std::move(b));
  else
    b->done = true;
  workCv_.notify_one();
  changed_.notify_all();
  return !stopReader_;
}

// The loop's own reads, made in advance: a frame, then the payload it
// announces, until the segment ends for the loop or a read fails.
bool InflatePipeline::ReadSegment(const Run& run) {
  int64_t position = run.position;
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (!stopReader_ && blocks_.size() >= depth_) changed_.wait(lock.native());
      if (stopReader_) return false;
    }
    auto b = std::make_shared<Block>();
    b->segment = run.segment;
    b->frameGot = run.in->Read(readerFrame_, kCompressedFrameSize);
    b->frameErr = errno;
    std::memcpy(b->frame, readerFrame_, sizeof(b->frame));
    bool last = b->frameGot < static_cast<int64_t>(kCompressedFrameSize);
    bool whole = !last;
    if (b->frameGot >= 0) {
      position += b->frameGot;
      const FrameRead fr = ParseCompressedFrame(readerFrame_);
      b->hasPayload = true;
      b->wanted = fr.length;
      b->frameCrc = fr.blockCrc;
      b->damaged = fr.damaged;
      b->payload.slot = slots_.Acquire();
      b->payload.got = run.in->Read(b->payload.slot, static_cast<size_t>(fr.length));
      b->payload.err = errno;
      const int64_t got = b->payload.got;
      b->packed = fr.packed && got > 0 && !fr.damaged;
      if (b->packed) b->payload.inflated = slots_.Acquire();
      if (got < fr.length) last = true, whole = false;
      if (got > 0) position += got;
      if (position >= run.stopAt) last = true;
    }
    b->endsSegment = last && whole && position >= run.stopAt;
    // Even a block stored as it was goes to the pool for its CRC: this
    // thread's reads are the chain every other stage waits on.
    const bool toPool = b->hasPayload && b->payload.got > 0;
    const bool ends = b->endsSegment;
    if (!Push(std::move(b), toPool)) return false;
    if (last) return ends;
  }
}

// What the loop does next on the plain path: open the next segment and
// read its header. Its frames are read ahead only behind a header the loop
// takes as it is, whose length says where the loop ends the segment.
bool InflatePipeline::OpenNext(Run& run) {
  std::string base;
  int64_t count = 0;
  {
    MutexLock lock(mutex_);
    if (stopReader_) return false;
    base = followBase_;
    count = followCount_;
  }
  const int64_t next = run.segment + 1;
  if (base.empty() || next >= count) return false;
  const std::string name = SegmentName(base, next);
  // A missing segment is the loop's to handle, with its questions.
  if (!FileTargetExists(name)) return false;
  auto b = std::make_shared<Block>();
  b->segment = next;
  b->opened = std::make_unique<SegmentAhead>();
  SegmentAhead& s = *b->opened;
  File f = File::OpenRead(name, AccessHint::Sequential);
  if (!f.IsOpen()) {
    s.openErr = errno;
    Push(std::move(b), false);
    return false;
  }
  struct stat st;
  if (::fstat(f.fd(), &st) == 0) {
    s.device = st.st_dev;
    s.inode = st.st_ino;
  }
  s.input = std::make_unique<FileSegmentInput>(std::move(f));
  SegmentInput* in = s.input.get();
  s.headerGot = in->Read(s.header.bytes, kIndexHeaderSize);
  s.headerErr = errno;
  const bool plain = s.headerGot == static_cast<int64_t>(kIndexHeaderSize) && s.header.Magic() == MagicKind::Current &&
                     s.header.CrcMatches();
  const int64_t stopAt = plain ? static_cast<int64_t>(s.header.SegmentLength()) : 0;
  const int64_t position = s.headerGot;
  if (!Push(std::move(b), false) || !plain) return false;
  run = Run{in, next, position, stopAt};
  return true;
}

void InflatePipeline::Work(Block& b) const {
  AheadPayload& p = b.payload;
  p.crc = Crc32(p.slot, static_cast<size_t>(p.got));
  // A block whose CRC is wrong is repaired by the loop: no use inflating it.
  if (!b.packed || p.crc != b.frameCrc) return;
  size_t destLen = kMaxBlockData;
  p.z = InflateBlock(inflater_, p.inflated, destLen, p.slot, static_cast<size_t>(p.got));
  p.inflatedLength = destLen;
}

void InflatePipeline::PoolLoop() {
  // The inflaters run ahead in bursts; the in-order stages behind them
  // (the loop, the hasher) are what the rebuild waits for, so they get the
  // CPU first when there are fewer cores free than threads.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nice + kPoolNice, 19));
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopPool_ && work_.empty()) workCv_.wait(lock.native());
    if (work_.empty()) return;
    std::shared_ptr<Block> b = work_.front();
    work_.pop_front();
    lock.Unlock();
    Work(*b);
    lock.Lock();
    b->done = true;
    changed_.notify_all();
  }
}

bool InflatePipeline::ReadFrame(uint8_t frame[12], int64_t& got) {
  if (!running()) return false;
  std::shared_ptr<Block> b;
  {
    MutexLock lock(mutex_);
    while (blocks_.empty() && readerActive_) changed_.wait(lock.native());
    if (!blocks_.empty() && !blocks_.front()->opened && !blocks_.front()->frameTaken) b = blocks_.front();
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
    MutexLock lock(mutex_);
    if (!blocks_.empty() && !blocks_.front()->opened && blocks_.front()->frameTaken && blocks_.front()->hasPayload &&
        blocks_.front()->wanted == wanted) {
      b = blocks_.front();
      // Not picked up yet: the loop, which would only wait, does it itself.
      auto queued = std::find(work_.begin(), work_.end(), b);
      if (queued != work_.end()) {
        work_.erase(queued);
        lock.Unlock();
        Work(*b);
        lock.Lock();
        b->done = true;
      }
      while (!b->done) changed_.wait(lock.native());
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
  lastEndedSegment_ = b->endsSegment;
  if (out.got > 0) loopOffset_ += out.got;
  if (out.got < 0) errno = out.err;
  return true;
}

void InflatePipeline::Leave() {
  if (!running()) return;
  bool plain = lastEndedSegment_;
  if (plain) {
    MutexLock lock(mutex_);
    plain = blocks_.empty() || blocks_.front()->opened;
  }
  if (!plain) {
    Stop();
    return;
  }
  // The reader is done with this input: the loop may close it.
  in_ = nullptr;
}

bool InflatePipeline::TakeSegment(int64_t segment, SegmentAhead& out) {
  if (running()) return false;
  std::shared_ptr<Block> b;
  {
    MutexLock lock(mutex_);
    while (blocks_.empty() && readerActive_) changed_.wait(lock.native());
    if (!blocks_.empty() && blocks_.front()->opened && blocks_.front()->segment == segment) {
      b = blocks_.front();
      blocks_.pop_front();
      changed_.notify_all();
    }
  }
  if (!b) {
    Stop();
    return false;
  }
  out = std::move(*b->opened);
  // The reader may be reading it still: the loop reads it through here.
  in_ = out.input.get();
  loopOffset_ = std::max<int64_t>(out.headerGot, 0);
  lastEndedSegment_ = false;
  return true;
}

std::vector<InflatePipeline::Ready> InflatePipeline::ReadyBlocks(size_t max) {
  std::vector<Ready> ready;
  if (running()) return ready;
  MutexLock lock(mutex_);
  size_t out = 0;
  bool segmentEnded = true;  // the loop is between segments
  for (const std::shared_ptr<Block>& e : blocks_) {
    const Block& b = *e;
    const AheadPayload& p = b.payload;
    if (b.opened) {
      // Behind a header the loop takes as it is (the only kind the reader
      // reads on behind), after a segment that ended as the loop's does.
      if (!segmentEnded || !b.opened->input) break;
      segmentEnded = false;
      continue;
    }
    if (segmentEnded || !b.done || b.frameGot != static_cast<int64_t>(kCompressedFrameSize) || b.damaged ||
        !b.hasPayload || p.got <= 0 || p.crc != b.frameCrc || p.got < b.wanted ||
        (b.packed && (!p.inflated || p.z != Z_OK)))
      break;
    if (!b.handedOut) {
      if (out >= max) break;
      ready.push_back(b.packed ? Ready{p.inflated, p.inflatedLength} : Ready{p.slot, static_cast<size_t>(p.got)});
      e->handedOut = true;
      if (b.endsSegment) ready.push_back(Ready{nullptr, 0});
    }
    ++out;
    if (b.endsSegment) segmentEnded = true;
  }
  return ready;
}

void InflatePipeline::Release(Block& b) {
  if (b.payload.slot) slots_.Recycle(b.payload.slot);
  if (b.payload.inflated) slots_.Recycle(b.payload.inflated);
  b.payload.slot = b.payload.inflated = nullptr;
  b.opened.reset();
}

void InflatePipeline::DropAll() {
  std::deque<std::shared_ptr<Block>> dropped;
  {
    MutexLock lock(mutex_);
    if (!readerActive_ && blocks_.empty()) return;
    stopReader_ = true;
    changed_.notify_all();
    while (readerActive_) changed_.wait(lock.native());
    // What the pool has not picked up is dropped unworked.
    for (auto& b : work_) b->done = true;
    work_.clear();
    for (;;) {
      bool busy = false;
      for (const auto& b : blocks_) busy |= !b->done;
      if (!busy) break;
      changed_.wait(lock.native());
    }
    dropped.swap(blocks_);
  }
  for (auto& b : dropped) Release(*b);
}

bool InflatePipeline::Stop() {
  DropAll();
  if (!running()) return true;
  SegmentInput* in = in_;
  in_ = nullptr;
  return in->Seek(loopOffset_, SeekMethod::Begin) >= 0;
}

void InflatePipeline::Abandon() {
  DropAll();
  in_ = nullptr;
}

}  // namespace tess
