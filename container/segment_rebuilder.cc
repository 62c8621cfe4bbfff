#include "container/segment_rebuilder.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "container/inflate_pipeline.h"
#include "container/loss_decoder.h"
#include "container/messages.h"
#include "container/raid_recovery.h"
#include "container/recovery_segments.h"
#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/cpus.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/thread_annotations.h"

namespace tess {

namespace {

// The name still leads to the file opened ahead.
bool SameFile(const std::string& name, const SegmentAhead& opened) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && st.st_dev == opened.device && st.st_ino == opened.inode;
}

}  // namespace

// Decoded blocks go to two stages at once: the running MD5 and the output
// writer, each on its own thread, so reading, CRC and inflating overlap
// with both. Blocks are hashed and written in the order submitted; a slot
// returns to the pool once both stages are done with it.
//
// At a segment's end the loop needs the MD5 of everything so far before it
// goes on. So that the hasher does not wait out that check, a checkpoint
// takes the digest at that place, and the next segment's first blocks, as
// read ahead, may be hashed before the loop submits them. When the loop
// then submits something else first (or recycles such a block), the MD5
// is taken back to where the loop's own blocks left it.
class OutputPipeline : public SlotPool {
 public:
  OutputPipeline(File* output, size_t slots, size_t slotSize) : output_(output) {
    buffers_.resize(slots);
    MutexLock lock(mutex_);
    for (AlignedBuffer& b : buffers_) {
      if (!b.Allocate(slotSize)) {
        allocated_ = false;
        return;
      }
      free_.push_back(b.data());
    }
    hasher_ = std::thread([this] { HashLoop(); });
    if (output_) writer_ = std::thread([this] { WriteLoop(); });
  }

  ~OutputPipeline() override {
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
  }

  bool allocated() const { return allocated_; }

  uint8_t* Acquire() override {
    MutexLock lock(mutex_);
    while (free_.empty()) done_.wait(lock.native());
    // The slot freed last is the one most likely still in the cache.
    uint8_t* p = free_.back();
    free_.pop_back();
    return p;
  }

  void Recycle(uint8_t* slot) override {
    MutexLock lock(mutex_);
    for (const Ahead& a : ahead_) {
      if (a.data == slot) {
        RollBack(lock);
        break;
      }
    }
    free_.push_back(slot);
    done_.notify_all();
  }

  void Submit(uint8_t* slot, size_t length) {
    {
      MutexLock lock(mutex_);
      Kind kind = Kind::Hash;
      if (!ahead_.empty()) {
        if (!ahead_.front().mark && ahead_.front().data == slot && ahead_.front().length == length) {
          snapshots_.erase(ahead_.front().number);
          ahead_.pop_front();
          kind = Kind::Hashed;
        } else {
          RollBack(lock);
        }
      }
      uses_[slot] = output_ ? 2 : 1;
      hashQueue_.push_back(HashItem{slot, length, kind});
      if (output_) writeQueue_.push_back(HashItem{slot, length, Kind::Hash});
    }
    work_.notify_all();
  }

  // The digest of everything submitted so far is taken when the hasher
  // gets here (at a checkpoint queued ahead, when that is the next thing
  // expected); what follows may be hashed ahead of the loop.
  void Checkpoint() {
    {
      MutexLock lock(mutex_);
      if (!ahead_.empty() && ahead_.front().mark) {
        checkpoint_ = ahead_.front().number;
        snapshots_.erase(checkpoint_);
        ahead_.pop_front();
        return;
      }
      if (!ahead_.empty()) RollBack(lock);
      checkpoint_ = aheadQueued_++;
      hashQueue_.push_back(HashItem{nullptr, 0, Kind::Mark, checkpoint_});
    }
    work_.notify_all();
  }

  // What the loop is expected to do next (in this order), done now:
  // submit these bytes (hashed now; they stay the caller's, and a slot
  // holding them is recycled or submitted), or take a checkpoint.
  void HashAhead(const uint8_t* data, size_t length) { QueueAhead(Ahead{data, length, 0, false}); }
  void CheckpointAhead() { QueueAhead(Ahead{nullptr, 0, 0, true}); }

  // Waits until the hasher has reached the last checkpoint and every
  // submitted block is written (or the writer has failed): the digest there.
  void WaitCheckpoint(uint8_t digest[16]) {
    MutexLock lock(mutex_);
    while (marks_.count(checkpoint_) == 0 || !WritesDoneLocked()) done_.wait(lock.native());
    std::memcpy(digest, marks_[checkpoint_].data(), 16);
    marks_.erase(checkpoint_);
  }

  // Waits until every submitted block is written (or the writer has failed).
  void DrainWrites() {
    MutexLock lock(mutex_);
    while (!WritesDoneLocked()) done_.wait(lock.native());
  }

  // Waits until every submitted block is hashed and written.
  void Drain() {
    MutexLock lock(mutex_);
    if (!ahead_.empty()) RollBack(lock);
    while (hashing_ || !hashQueue_.empty() || !WritesDoneLocked()) done_.wait(lock.native());
  }

  bool WriteFailed(int* err) {
    MutexLock lock(mutex_);
    if (writeFailed_ && err) *err = writeErrno_;
    return writeFailed_;
  }

  // Valid after Drain.
  void PeekDigest(uint8_t out[16]) { md5_.Peek(out); }

 private:
  enum class Kind { Hash, Hashed, Ahead, Mark };
  struct HashItem {
    const uint8_t* data = nullptr;
    size_t length = 0;
    Kind kind = Kind::Hash;
    uint64_t number = 0;  // Ahead, Mark: its place among them
  };
  struct Ahead {
    const uint8_t* data;
    size_t length;
    uint64_t number;
    bool mark;
  };

  void QueueAhead(Ahead a) {
    {
      MutexLock lock(mutex_);
      a.number = aheadQueued_++;
      ahead_.push_back(a);
      hashQueue_.push_back(HashItem{a.data, a.length, a.mark ? Kind::Mark : Kind::Ahead, a.number});
    }
    work_.notify_all();
  }

  bool WritesDoneLocked() REQUIRES(mutex_) { return !writing_ && writeQueue_.empty(); }

  // Blocks hashed ahead that the loop will not submit: once the hasher is
  // past them, the MD5 goes back to what it was before the first of them,
  // just after the last block the loop submitted.
  void RollBack(MutexLock& lock) REQUIRES(mutex_) {
    while (aheadHashed_ < aheadQueued_) done_.wait(lock.native());
    auto first = snapshots_.find(ahead_.front().number);
    if (first != snapshots_.end()) md5_ = first->second;
    for (const Ahead& a : ahead_)
      if (a.mark) marks_.erase(a.number);
    ahead_.clear();
    snapshots_.clear();
  }

  void ReleaseUse(const uint8_t* slot) REQUIRES(mutex_) {
    auto it = uses_.find(slot);
    if (it == uses_.end() || --it->second > 0) return;
    free_.push_back(const_cast<uint8_t*>(slot));
    uses_.erase(it);
    done_.notify_all();
  }

  void HashLoop() {
    MutexLock lock(mutex_);
    for (;;) {
      while (!stop_ && hashQueue_.empty()) work_.wait(lock.native());
      if (hashQueue_.empty()) return;
      const HashItem it = hashQueue_.front();
      hashQueue_.pop_front();
      hashing_ = true;
      switch (it.kind) {
        case Kind::Mark:
          if (!ahead_.empty() && it.number >= ahead_.front().number) snapshots_[it.number] = md5_;
          md5_.Peek(marks_[it.number].data());
          ++aheadHashed_;
          break;
        case Kind::Hashed: ReleaseUse(it.data); break;
        case Kind::Ahead:
          // Kept while the loop may still not get there.
          if (!ahead_.empty() && it.number >= ahead_.front().number) snapshots_[it.number] = md5_;
          lock.Unlock();
          md5_.Update(it.data, it.length);
          lock.Lock();
          ++aheadHashed_;
          break;
        case Kind::Hash:
          lock.Unlock();
          md5_.Update(it.data, it.length);
          lock.Lock();
          ReleaseUse(it.data);
          break;
      }
      hashing_ = false;
      done_.notify_all();
    }
  }

  void WriteLoop() {
    MutexLock lock(mutex_);
    for (;;) {
      while (!stop_ && writeQueue_.empty()) work_.wait(lock.native());
      if (writeQueue_.empty()) return;
      const HashItem it = writeQueue_.front();
      writeQueue_.pop_front();
      writing_ = true;
      const bool failed = writeFailed_;
      lock.Unlock();
      const bool ok = failed || output_->Write(it.data, it.length);
      const int err = errno;
      lock.Lock();
      if (!ok && !writeFailed_) {
        writeFailed_ = true;
        writeErrno_ = err;
      }
      writing_ = false;
      ReleaseUse(it.data);
      done_.notify_all();
    }
  }

  File* output_;
  bool allocated_ = true;
  std::vector<AlignedBuffer> buffers_;
  Mutex mutex_;
  std::vector<uint8_t*> free_ GUARDED_BY(mutex_);
  // Stages still to pass each submitted slot.
  std::unordered_map<const uint8_t*, int> uses_ GUARDED_BY(mutex_);
  std::deque<HashItem> hashQueue_ GUARDED_BY(mutex_);
  std::deque<HashItem> writeQueue_ GUARDED_BY(mutex_);
  bool hashing_ GUARDED_BY(mutex_) = false;
  bool writing_ GUARDED_BY(mutex_) = false;
  bool writeFailed_ GUARDED_BY(mutex_) = false;
  int writeErrno_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  // Done ahead and not yet reached by the loop, in order.
  std::deque<Ahead> ahead_ GUARDED_BY(mutex_);
  // The MD5 before each of those, once the hasher has got there.
  std::map<uint64_t, Md5> snapshots_ GUARDED_BY(mutex_);
  // Blocks hashed ahead and checkpoints, ever queued, and how many of them
  // the hasher has passed.
  uint64_t aheadQueued_ GUARDED_BY(mutex_) = 0;
  uint64_t aheadHashed_ GUARDED_BY(mutex_) = 0;
  // The digests at the checkpoints passed and not yet waited for.
  std::map<uint64_t, std::array<uint8_t, 16>> marks_ GUARDED_BY(mutex_);
  uint64_t checkpoint_ GUARDED_BY(mutex_) = 0;  // the loop's last
  // Updated by the hasher alone outside the lock; read after Drain, and
  // set back by RollBack once the hasher is past every block hashed ahead.
  Md5 md5_;
  std::condition_variable work_, done_;
  std::thread hasher_, writer_;
};

namespace {

constexpr size_t kPipelineSlots = 8;

// Inflaters beside the rebuild's own thread, the reader, the hasher and
// the writer; each keeps about two blocks in flight. One CPU inflates
// inline.
int DefaultInflateThreads() { return UsableCpus() > 1 ? std::min(16, PoolThreads()) : 0; }
// A segment shorter than this, with none to follow it, is read inline:
// over a few blocks the handoffs cost more than the overlap gains. Where
// further segments follow, the reading ahead runs on into them.
constexpr int64_t kMinAheadRun = int64_t{4} * 1048576;
// Blocks read ahead, two slots each: with the loop's slots at most 56 MiB.
int AheadDepth(int threads) { return std::min(2 * threads + 2, 24); }
// Enough to keep the hasher busy while the loop, woken late on a busy
// machine, gets across a few segment changes.
constexpr size_t kBlocksHashedAhead = 8;

}  // namespace

CSegmentRebuilder::CSegmentRebuilder(JobRecord& job, std::string outputPath)
    : job_(job), outputPath_(std::move(outputPath)) {}

CSegmentRebuilder::~CSegmentRebuilder() {
  ahead_.reset();
  pipeline_.reset();
  input_.reset();
  const bool madeTemporary = output_ != nullptr;
  if (output_) output_->Close();
  output_.reset();
  if (!tempPath_.empty()) DeleteFile(tempPath_);
  if (madeTemporary) ForgetRebuildTemporary(job_);
  for (const std::string& t : tempSegments_) DeleteFile(t);
}

void CSegmentRebuilder::SetInspection(FrontEnd* ui, RebuildObserver* observer) {
  inspectUi_ = ui;
  observer_ = observer;
}

FrontEnd& CSegmentRebuilder::ui() { return inspectUi_ ? *inspectUi_ : *job_.ui; }

void CSegmentRebuilder::ShowError(const std::string& text, Status status) {
  ui().MessageBox(text, Buttons::Ok, Icon::Error);
  failed_.failure = text;
  failed_.status = std::move(status);
}

bool CSegmentRebuilder::AskToInsert(const std::string& name) {
  const std::string text = "ERROR:\n\nUnable to locate file segment:   " + name +
                           "\nIf this file is on a removable disk it should be inserted now.";
  if (ui().MessageBox(text, Buttons::RetryCancel, Icon::Error) == Answer::Retry) return true;
  // Given up: the reason the rebuild stops.
  failed_.failure = text;
  failed_.status = Status();
  return false;
}

void CSegmentRebuilder::Note(int64_t segment, RebuildObserver::Finding what, int64_t offset) {
  if (observer_) observer_->Found(segment, what, offset);
}

bool CSegmentRebuilder::SyncOutput() {
  if (!pipeline_) return true;
  pipeline_->DrainWrites();
  int err = 0;
  if (!pipeline_->WriteFailed(&err)) return true;
  ShowError(RebuildWriteFailed(outputPath_, err), Status::Error(StatusCode::WriteFailed, err, outputPath_));
  return false;
}

tess::Outcome CSegmentRebuilder::Rebuild(const std::string& basePath) {
  RebuildSet(basePath);
  switch (outcome_) {
    case Outcome::Completed: return tess::Outcome::RebuildDone(rebuiltFile_, false);
    case Outcome::CompletedWithErrors: return tess::Outcome::RebuildDone(rebuiltFile_, true);
    case Outcome::Stopped: break;
  }
  tess::Outcome failed = failed_;
  failed.kind = job_.AbortRequested() ? OutcomeKind::Aborted : OutcomeKind::Failed;
  return failed;
}

void CSegmentRebuilder::RebuildSet(const std::string& basePath) {
  outcome_ = Outcome::Stopped;
  failed_ = tess::Outcome::Of(OutcomeKind::Failed);
  n_ = 1;
  compress_ = raid_ = noParity_ = false;
  outputTotal_ = 0;
  warned_ = false;
  totalKB_ = 0;

  // Checked before the output exists, so that nothing is written.
  if (SplitWasInterrupted(basePath)) {
    ShowError(kSplitInterruptedText);
    return;
  }
  if (!inspectUi_) {
    NoteRebuildTemporary(job_, outputPath_, std::string());
    File out = File::CreateTemporary(outputPath_, tempPath_);
    if (!out.IsOpen()) {
      const int lastErr = errno;
      ShowError(RebuildOutputOpenFailed(outputPath_, lastErr),
                Status::Error(StatusCode::CreateFailed, lastErr, outputPath_));
      return;
    }
    output_ = std::make_unique<File>(std::move(out));
    NoteRebuildTemporary(job_, outputPath_, tempPath_);
  }
  // Every slot can hold a stored block or an inflated one; reading ahead
  // holds two per block.
  const int threads = job_.inflateThreads < 0 ? DefaultInflateThreads() : job_.inflateThreads;
  const size_t aheadSlots = threads > 0 ? 2 * static_cast<size_t>(AheadDepth(threads)) : 0;
  pipeline_ =
      std::make_unique<OutputPipeline>(output_.get(), kPipelineSlots + aheadSlots, CompressBoundOf(kMaxBlockData));
  if (pipeline_->allocated() && threads > 0)
    ahead_ = std::make_unique<InflatePipeline>(*pipeline_, threads, AheadDepth(threads),
                                               job_.inflateThreads < 0 ? kMinAheadRun : 0,
                                               job_.zlibInflate ? Inflater::Zlib : Inflater::Isal);
  if (!pipeline_->allocated()) {
    pipeline_.reset();
    ShowError("ERROR:\n\nUnable to allocate memory for operation!\n\nRebuild process can not continue");
    return;
  }

  for (int64_t i = 0; i < n_; ++i) {
    if (RunSegment(basePath, i) == Step::Stop) return;
  }
  Finish();
}

CSegmentRebuilder::Step CSegmentRebuilder::LocateSegment(const std::string& basePath, int64_t i,
                                                         const std::string& name,
                                                         std::unique_ptr<SegmentInput>& virtualInput) {
  RecoveryScope scope{job_, ui(), &failed_};
  bool noted = false;
  // A name that leads to no readable file (a dangling or looping link, a
  // directory) is missing; the reconstruction then leaves it alone.
  while (!FileTargetExists(name)) {
    // Nothing read ahead survives the questions and the repair.
    if (ahead_) ahead_->Abandon();
    if (!SyncOutput()) return Step::Stop;
    if (!noted) {
      Note(i, RebuildObserver::Finding::Missing, 0);
      noted = true;
    }
    const bool parityUsable = raid_ && !noParity_;
    if (!parityUsable && i != 0) {
      if (!AskToInsert(name)) return Step::Stop;
      continue;
    }
    const SegmentChoice choice = ui().SegmentError(name);
    if (choice == SegmentChoice::Rescan) continue;
    // Cancel, and a dialog closed with Escape (no choice), end the rebuild.
    if (choice != SegmentChoice::Rebuild) return Step::Stop;
    ui().MessageBox("RAID reconstruction of missing file segment will now begin.  ", Buttons::Ok, Icon::Information);
    int64_t n = n_;
    if (i == 0) {
      BackupParameters bp;
      if ((!ReadBackupParameters(basePath, bp) || !bp.found) && FindCountFromRecoveryRows(basePath, bp.n)) {
        bp.found = bp.raid = true;
        bp.noParity = false;
      }
      if (!bp.found || !bp.raid || bp.noParity) {
        ShowError("RAID reconstruction of missing file segment was not possible.  ");
        return Step::Stop;
      }
      n = bp.n;
      n_ = n;
    }
    if (inspectUi_) {
      virtualInput = OpenReconstructedSegment(scope, basePath, n, i);
      if (!virtualInput) return Step::Stop;
    } else {
      std::string madeAt;
      const std::string spare = DirectoryPart(outputPath_);
      if (!ReconstructSegment(scope, basePath, n, i, spare.empty() ? std::string() : spare, &madeAt)) return Step::Stop;
      if (madeAt != name) {
        // Made elsewhere (read-only folder): read it from there, delete it after.
        tempSegments_.push_back(madeAt);
        File f = File::OpenRead(madeAt, AccessHint::Sequential);
        if (!f.IsOpen()) {
          const int lastErr = errno;
          ShowError(RebuildSegmentOpenFailed(madeAt, lastErr), Status::Error(StatusCode::OpenFailed, lastErr, madeAt));
          return Step::Stop;
        }
        virtualInput = std::make_unique<FileSegmentInput>(std::move(f));
      }
    }
    ui().MessageBox(
        "RAID reconstruction of missing file segment completed successfully. \nOriginal file rebuild process will "
        "now continue.",
        Buttons::Ok, Icon::Information);
    if (virtualInput) break;
  }
  return Step::Next;
}

bool CSegmentRebuilder::CheckIndexHeader(IndexHeader& header, int64_t i, bool raid, bool noParity, int64_t n,
                                         const std::string& basePath) {
  const bool parityUsable = raid && !noParity;
  const MagicKind magic = header.Magic();
  if (magic == MagicKind::Old) return true;
  if (i > 0 && magic == MagicKind::Current && !parityUsable) {
    // Used without the test, as the format says; inspection still tells.
    if (observer_ && !header.CrcMatches()) Note(i, RebuildObserver::Finding::HeaderCrcWrong, 0);
    return true;
  }
  if (i > 0 && magic == MagicKind::Current && header.CrcMatches()) return true;
  if (i > 0 && magic == MagicKind::Other && !parityUsable) return false;
  if (i == 0 && magic == MagicKind::Current && header.CrcMatches()) return true;

  // Repair from parity.
  const std::string name = SegmentName(basePath, i);
  Note(i, RebuildObserver::Finding::DamagedHeader, 0);
  RecoveryScope scope{job_, ui(), &failed_};
  if (i == 0) {
    BackupParameters bp;
    if (!ReadBackupParameters(basePath, bp) || !bp.found || !bp.raid || bp.noParity) return false;
    n = bp.n;
  }
  ui().MessageBox("WARNING:  \n\nCRC error in Index Header. Data is corrupted in file segment - " + name +
                      "\nRAID data recovery will now begin.",
                  Buttons::Ok, Icon::Warning);
  return RecoverIndexHeader(scope, basePath, n, i, header);
}

CSegmentRebuilder::Step CSegmentRebuilder::ReadFrame(SegmentInput& in, const std::string& name) {
  // A short read leaves the rest of the previous frame in place; the file
  // has ended there, so the block loop ends the segment.
  frameDamaged_ = false;
  const size_t size = compress_ ? kCompressedFrameSize : kCrcFrameSize;
  int64_t got = 0;
  // Compressed blocks are read and inflated ahead, from where the loop stands.
  if (compress_ && ahead_ && !ahead_->running()) {
    const bool sized = header_.Magic() == MagicKind::Current;
    ahead_->Start(in, segment_, frameBytes_, position_,
                  sized ? static_cast<int64_t>(header_.SegmentLength()) : INT64_MAX);
  }
  if (!compress_ || !ahead_ || !ahead_->ReadFrame(frameBytes_, got)) got = in.Read(frameBytes_, size);
  if (got < 0) {
    int err = errno;
    if (!SyncOutput()) return Step::Stop;
    ShowError(RebuildReadWriteFailed(name, err, kRebuildCannotContinueDot),
              Status::Error(StatusCode::ReadFailed, err, name));
    return Step::Stop;
  }
  position_ += got;
  frameShort_ = got < static_cast<int64_t>(size);
  if (compress_) {
    const FrameRead f = ParseCompressedFrame(frameBytes_);
    blockCrc_ = f.blockCrc;
    blockIsCompressed_ = f.packed;
    frameDamaged_ = f.damaged;
    readSize_ = f.length;
  } else {
    blockCrc_ = LoadLE32(frameBytes_);
  }
  return Step::Next;
}

// Inflates when needed, then hands the decoded bytes to the hash and write
// stages and moves the progress display.
CSegmentRebuilder::Step CSegmentRebuilder::Emit(uint8_t* data, int64_t length, bool compressed,
                                                uint8_t* slotToRecycle) {
  uint8_t* out = data;
  size_t outLength = static_cast<size_t>(length);
  if (compressed) {
    uint8_t* target = nullptr;
    size_t destLen = kMaxBlockData;
    int z = Z_OK;
    if (aheadInflated_ && aheadPayload_ == data) {
      target = aheadInflated_;
      destLen = aheadInflatedLength_;
      z = aheadZ_;
      aheadInflated_ = nullptr;
      aheadPayload_ = nullptr;
    } else {
      target = pipeline_->Acquire();
      z = InflateBlock(job_.zlibInflate ? Inflater::Zlib : Inflater::Isal, target, destLen, data,
                       static_cast<size_t>(length));
    }
    pipeline_->Recycle(slotToRecycle);
    if (z != Z_OK) {
      pipeline_->Recycle(target);
      if (!SyncOutput()) return Step::Stop;
      ShowError("ERROR:  " + std::to_string(z) +
                "\n\nZLIB Internal error. Data decompression failed!\n\nRebuild process can not continue.");
      return Step::Stop;
    }
    out = target;
    outLength = destLen;
  }
  pipeline_->Submit(out, outLength);
  outputTotal_ += outLength;
  if (!inspectUi_ && pipeline_->WriteFailed(nullptr) && !SyncOutput()) return Step::Stop;
  ShowProgressKB(ui(), static_cast<int64_t>(outputTotal_ / 1024), totalKB_);
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::RunSegment(const std::string& basePath, int64_t i) {
  const std::string name = SegmentName(basePath, i);
  if (observer_) observer_->SegmentStarted(i);
  segment_ = i;
  if (OpenSegment(basePath, i, name) == Step::Stop) return Step::Stop;
  bool headerShort = false;
  if (ReadSegmentHeader(basePath, i, name, headerShort) == Step::Stop) return Step::Stop;
  if (i == 0 && TakeSetParameters() == Step::Stop) return Step::Stop;
  // From here the reading ahead may open the next segments as this loop
  // would, while it is still busy with this one.
  if (i == 0 && compress_ && ahead_ && n_ > 1) ahead_->Follow(basePath, n_);

  ui().SetStatusLine(name);
  readSize_ = kMaxBlockData;
  blockIsCompressed_ = false;
  frameDamaged_ = false;
  frameShort_ = false;
  // A header cut short leaves no data behind it: the blocks start at 1024.
  if (headerShort) position_ = kIndexHeaderSize;
  lastGoodEnd_ = position_;

  bool endOfSegment = headerShort;
  if (!headerShort && ReadBlocks(basePath, i, name, endOfSegment) == Step::Stop) return Step::Stop;
  if (endOfSegment && RecoverMissingEnd(basePath, i, name) == Step::Stop) return Step::Stop;
  return EndSegment(i, name);
}

CSegmentRebuilder::Step CSegmentRebuilder::OpenSegment(const std::string& basePath, int64_t i,
                                                       const std::string& name) {
  std::unique_ptr<SegmentInput> virtualInput;
  if (LocateSegment(basePath, i, name, virtualInput) == Step::Stop) return Step::Stop;
  if (virtualInput) {
    input_ = std::move(virtualInput);
    return Step::Next;
  }
  SegmentAhead opened;
  bool took = ahead_ && ahead_->TakeSegment(i, opened);
  if (took && opened.input && !SameFile(name, opened)) {
    // Another file under the name since it was opened ahead (a disk
    // changed): the loop opens it anew.
    ahead_->Abandon();
    took = false;
  }
  if (took) {
    if (!opened.input) {
      const int err = opened.openErr;
      if (!SyncOutput()) return Step::Stop;
      ShowError(RebuildSegmentOpenFailed(name, err), Status::Error(StatusCode::OpenFailed, err, name));
      return Step::Stop;
    }
    input_ = std::move(opened.input);
    aheadHeader_ = std::make_unique<SegmentAhead>(std::move(opened));
    return Step::Next;
  }
  File f = File::OpenRead(name, AccessHint::Sequential);
  if (!f.IsOpen()) {
    if (!SyncOutput()) return Step::Stop;
    const int lastErr = errno;
    ShowError(RebuildSegmentOpenFailed(name, lastErr), Status::Error(StatusCode::OpenFailed, lastErr, name));
    return Step::Stop;
  }
  input_ = std::make_unique<FileSegmentInput>(std::move(f));
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::ReadSegmentHeader(const std::string& basePath, int64_t i,
                                                             const std::string& name, bool& headerShort) {
  header_.Clear();
  int64_t got = 0;
  if (aheadHeader_) {
    // Read with the open, ahead; the rest as the loop's own read.
    header_ = aheadHeader_->header;
    got = aheadHeader_->headerGot;
    errno = aheadHeader_->headerErr;
    aheadHeader_.reset();
  } else {
    got = input_->Read(header_.bytes, kIndexHeaderSize);
  }
  if (got < 0) {
    if (!SyncOutput()) return Step::Stop;
    const int lastErr = errno;
    ShowError(RebuildReadWriteFailed(name, lastErr), Status::Error(StatusCode::ReadFailed, lastErr, name));
    return Step::Stop;
  }
  position_ = got;
  headerShort = got < static_cast<int64_t>(kIndexHeaderSize);

  if (!SyncOutput()) return Step::Stop;
  const bool plainHeader = header_.Magic() == MagicKind::Current && header_.CrcMatches() && !headerShort;
  if (ahead_ && ahead_->running() && !plainHeader && !ahead_->Stop()) {
    const int lastErr = errno;
    ShowError(RebuildSeekFailed(name, lastErr), Status::Error(StatusCode::SeekFailed, lastErr, name));
    return Step::Stop;
  }
  if (!CheckIndexHeader(header_, i, raid_, noParity_, n_, basePath)) {
    ShowError(
        "ERROR:\n\nThis segment file is either corrupted and non-repairable\nor was not originally created by "
        "Tessaline:\n\n" +
        name + "\n\nRebuild process can not continue.");
    return Step::Stop;
  }
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::TakeSetParameters() {
  totalKB_ = header_.TotalKB();
  if (!inspectUi_) {
    const std::string dir = DirectoryPart(outputPath_);
    int64_t freeKB = GetFreeSpaceKB(dir);
    if (freeKB >= 0 && freeKB < static_cast<int64_t>(totalKB_)) {
      ShowError(
          "REBUILD ERROR:\n\nThere is not enough free disk space within the following disk partition\nor "
          "directory path to hold the reconstructed file:\n\n" +
          dir + "\n\nThis operation can not be completed.");
      return Step::Stop;
    }
    if (totalKB_ > 4194303u && !VolumeHoldsFilesOver4GiB(dir)) {
      ShowError(
          "REBUILD ERROR:\n\nFiles larger than 4.3GB (4,294,967,295 bytes) can only be restored to volumes\n"
          "formatted using the NTFS file system.\n\nThis operation can not be completed.");
      return Step::Stop;
    }
  }
  n_ = header_.SegmentCount();
  std::memcpy(fileDigest_, header_.FileDigest(), 16);
  if (header_.HasCurrentFormat()) {
    const uint32_t flags = header_.Flags();
    compress_ = (flags & HF_COMPRESSED) != 0;
    raid_ = (flags & HF_RAID) != 0;
    noParity_ = (flags & HF_NO_PARITY) != 0;
  }
  if (observer_) observer_->SetParameters(n_, compress_, raid_, noParity_);
  ui().SetProgressRange(0, totalKB_);
  ui().SetProgressPos(0);
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::ReadBlocks(const std::string& basePath, int64_t i, const std::string& name,
                                                      bool& endOfSegment) {
  SegmentInput& in = *input_;
  const bool framed = compress_ || raid_;
  const bool current = header_.Magic() == MagicKind::Current;
  const int64_t segmentLength = static_cast<int64_t>(header_.SegmentLength());
  // The reading ahead in this segment ends with its blocks: what follows
  // reads no more. A segment followed to its end on the plain path lets
  // it go on into the next.
  struct StopAhead {
    InflatePipeline* p;
    bool leave = false;
    ~StopAhead() {
      if (p && leave)
        p->Leave();
      else if (p)
        p->Stop();
    }
  } stopAhead{ahead_.get()};
  if (framed && ReadFrame(in, name) == Step::Stop) return Step::Stop;
  for (;;) {
    const int64_t wanted = readSize_;
    AheadPayload ahead;
    const bool readAhead = compress_ && ahead_ && ahead_->ReadPayload(wanted, ahead);
    uint8_t* slot = readAhead ? ahead.slot : pipeline_->Acquire();
    int64_t got = readAhead ? ahead.got : in.Read(slot, static_cast<size_t>(wanted));
    const int readErr = errno;
    auto dropInflated = [&] {
      if (ahead.inflated) pipeline_->Recycle(ahead.inflated);
      ahead.inflated = nullptr;
    };
    if (got < 0) {
      int err = readErr;
      dropInflated();
      pipeline_->Recycle(slot);
      if (!SyncOutput()) return Step::Stop;
      ShowError(RebuildReadWriteFailed(name, err), Status::Error(StatusCode::ReadFailed, err, name));
      return Step::Stop;
    }
    if (job_.AbortRequested()) {
      dropInflated();
      pipeline_->Recycle(slot);
      return Step::Stop;
    }
    endOfSegment = got < wanted;
    if (framed && frameShort_) {
      // The file ended inside a frame: no block here.
      endOfSegment = true;
      dropInflated();
      pipeline_->Recycle(slot);
      return Step::Next;
    }
    if (got > 0 || frameDamaged_) {
      bool packed = blockIsCompressed_;
      const uint32_t crc = readAhead ? ahead.crc : Crc32(slot, static_cast<size_t>(got));
      if (framed && (frameDamaged_ || crc != blockCrc_)) {
        dropInflated();
        // The repair reads and moves in this segment itself.
        if (ahead_ && !ahead_->Stop()) {
          const int lastErr = errno;
          ShowError(RebuildSeekFailed(name, lastErr), Status::Error(StatusCode::SeekFailed, lastErr, name));
          pipeline_->Recycle(slot);
          return Step::Stop;
        }
        if (RepairBlock(basePath, i, name, slot, got, packed) == Step::Stop) {
          pipeline_->Recycle(slot);
          return Step::Stop;
        }
      }
      if (ahead.inflated && packed) {
        aheadPayload_ = slot;
        aheadInflated_ = ahead.inflated;
        aheadInflatedLength_ = ahead.inflatedLength;
        aheadZ_ = ahead.z;
        ahead.inflated = nullptr;
      }
      dropInflated();
      position_ += got;
      if (packed) {
        if (Emit(slot, got, true, slot) == Step::Stop) return Step::Stop;
      } else if (Emit(slot, got, false, nullptr) == Step::Stop) {
        return Step::Stop;
      }
      lastGoodEnd_ = position_;
    } else {
      dropInflated();
      pipeline_->Recycle(slot);
    }
    if (endOfSegment) return Step::Next;
    if (current && position_ >= segmentLength) {
      stopAhead.leave = true;
      return Step::Next;
    }
    if (framed && ReadFrame(in, name) == Step::Stop) return Step::Stop;
  }
}

CSegmentRebuilder::Step CSegmentRebuilder::RepairBlock(const std::string& basePath, int64_t i, const std::string& name,
                                                       uint8_t* slot, int64_t& got, bool& packed) {
  const bool parityUsable = raid_ && !noParity_;
  const int64_t segmentLength = static_cast<int64_t>(header_.SegmentLength());
  const auto frameSize = static_cast<int64_t>(compress_ ? kCompressedFrameSize : kCrcFrameSize);
  const int64_t blockStart = position_ - frameSize;
  Note(i, RebuildObserver::Finding::DamagedBlock, blockStart);
  if (!SyncOutput()) return Step::Stop;
  if (!parityUsable) {
    ShowError("ERROR:  \n\nCRC error in data block. Data is corrupted in file segment - " + name +
              "\nFile reconstruction is not possible.");
    return Step::Stop;
  }
  if (!warned_ && !job_.autoRun) {
    ui().MessageBox("WARNING:  \n\nCRC error in data block. Data is corrupted in file segment - " + name +
                        "\nRAID data recovery will now begin.",
                    Buttons::Ok, Icon::Warning);
    warned_ = true;
  }
  RecoveryScope scope{job_, ui(), &failed_};
  int64_t newGot = 0;
  if (!RecoverBlock(scope, basePath, n_, i, blockStart, BlockXorLength(compress_), segmentLength, compress_, slot,
                    frameBytes_, newGot, packed))
    return Step::Stop;
  blockIsCompressed_ = packed;
  blockCrc_ = compress_ ? CompressedFrame::Load(frameBytes_).blockCrc : LoadLE32(frameBytes_);
  if (newGot != got) {
    // The repaired frame says where the next one starts.
    SegmentInput& in = *input_;
    const int64_t size = in.Size();
    const int64_t target = position_ + newGot > size ? size : position_ + newGot;
    if (size < 0 || in.Seek(target, SeekMethod::Begin) < 0) {
      const int lastErr = errno;
      ShowError(RebuildSeekFailed(name, lastErr), Status::Error(StatusCode::SeekFailed, lastErr, name));
      return Step::Stop;
    }
  }
  got = newGot;
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::RecoverMissingEnd(const std::string& basePath, int64_t i,
                                                             const std::string& name) {
  const bool parityUsable = raid_ && !noParity_;
  if (!parityUsable || header_.Magic() != MagicKind::Current) return Step::Next;
  if (ahead_) ahead_->Abandon();
  warned_ = false;
  const int64_t segmentLength = static_cast<int64_t>(header_.SegmentLength());
  const int64_t size = input_->Size();
  if (size >= 0 && size < segmentLength) Note(i, RebuildObserver::Finding::Truncated, size);
  if (lastGoodEnd_ < segmentLength) return TruncatedSegment(basePath, i, name);
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::EndSegment(int64_t i, const std::string& name) {
  if (ahead_ && ahead_->running()) ahead_->Abandon();
  input_.reset();
  // The hasher goes on with the next segments' blocks, as read ahead,
  // while the digest is compared and the next segment is opened.
  pipeline_->Checkpoint();
  if (ahead_) {
    for (const InflatePipeline::Ready& r : ahead_->ReadyBlocks(kBlocksHashedAhead)) {
      if (r.data)
        pipeline_->HashAhead(r.data, r.length);
      else
        pipeline_->CheckpointAhead();
    }
  }
  uint8_t digest[16];
  pipeline_->WaitCheckpoint(digest);
  if (!SyncOutput()) return Step::Stop;
  if (std::memcmp(digest, header_.RunningDigest(), 16) != 0) {
    // The answer may be a while coming: nothing read ahead is kept.
    if (ahead_) ahead_->Abandon();
    Note(i, RebuildObserver::Finding::DigestMismatch, 0);
    Answer a = ui().MessageBox("WARNING:\n\nThe MD5 signature for the following file segment is incorrect:\n\n" + name +
                                   "\n\nThe file segment data may be corrupted.\nDo you want to continue with the "
                                   "file reconstruction?",
                               Buttons::YesNo, Icon::Error, DefaultButton::Second);
    if (a != Answer::Yes) return Step::Stop;
  }
  return Step::Next;
}

CSegmentRebuilder::Step CSegmentRebuilder::TruncatedSegment(const std::string& basePath, int64_t i,
                                                            const std::string& name) {
  const int64_t segmentLength = static_cast<int64_t>(header_.SegmentLength());
  const auto frameSize = static_cast<int64_t>(compress_ ? kCompressedFrameSize : kCrcFrameSize);
  // Blocks are recomputed from the end of the last block decoded, so a
  // frame cut in half is recomputed whole.
  int64_t position = lastGoodEnd_;
  RecoveryScope scope{job_, ui(), &failed_};
  while (position < segmentLength) {
    if (job_.AbortRequested()) return Step::Stop;
    if (!warned_ && !job_.autoRun) {
      if (!SyncOutput()) return Step::Stop;
      ui().MessageBox("WARNING:  \n\nError in data block - unexpected EOF. Data is corrupted in file segment - " +
                          name + "\nRAID data recovery will now begin.",
                      Buttons::Ok, Icon::Warning);
      warned_ = true;
    }
    uint8_t* slot = pipeline_->Acquire();
    int64_t got = 0;
    bool packed = false;
    if (!RecoverBlock(scope, basePath, n_, i, position, BlockXorLength(compress_), segmentLength, compress_, slot,
                      frameBytes_, got, packed)) {
      pipeline_->Recycle(slot);
      return Step::Stop;
    }
    position += frameSize + got;
    if (packed) {
      if (Emit(slot, got, true, slot) == Step::Stop) return Step::Stop;
    } else if (Emit(slot, got, false, nullptr) == Step::Stop) {
      return Step::Stop;
    }
  }
  position_ = position;
  return Step::Next;
}

bool CSegmentRebuilder::CommitOutput(const std::string& target) {
  // The rebuilt file takes the mode of the file it replaces; a new one
  // gets the usual mode (the temporary file was made 0600).
  struct stat st;
  mode_t mode = static_cast<mode_t>(DefaultFileMode());
  if (::stat(outputPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  bool ok = ::fchmod(output_->fd(), mode) == 0;
  ok = ok && output_->Close();
  ok = ok && ::rename(tempPath_.c_str(), target.c_str()) == 0;
  if (!ok) {
    const int lastErr = errno;
    ShowError(RebuildWriteFailed(target, lastErr), Status::Error(StatusCode::WriteFailed, lastErr, target));
    return false;
  }
  tempPath_.clear();
  return true;
}

void CSegmentRebuilder::Finish() {
  if (!SyncOutput()) return;
  pipeline_->Drain();
  uint8_t digest[16];
  pipeline_->PeekDigest(digest);
  ahead_.reset();
  pipeline_.reset();
  const bool exact = std::memcmp(digest, fileDigest_, 16) == 0;
  std::string rebuilt = outputPath_;
  if (output_) {
    // A result with a wrong digest never replaces a file the user has: it
    // is kept beside it.
    if (!exact && FileExists(outputPath_)) rebuilt = outputPath_ + ".damaged";
    if (!CommitOutput(rebuilt)) return;
  }
  rebuiltFile_ = rebuilt;
  if (!exact) {
    outcome_ = Outcome::CompletedWithErrors;
    return;
  }
  outcome_ = Outcome::Completed;
}

tess::Outcome RunRebuildJob(JobRecord& job) {
  CSegmentRebuilder rebuilder(job, job.rebuildOutputPath);
  return rebuilder.Rebuild(job.rebuildBasePath);
}

bool CSegmentRebuilder::ReadBackupParameters(const std::string& basePath, BackupParameters& out) {
  out = BackupParameters();
  const std::string name = SegmentName(basePath, 1);
  while (!FileTargetExists(name)) {
    if (!AskToInsert(name)) return false;
  }
  File f = File::OpenRead(name, AccessHint::Normal);
  if (!f.IsOpen()) {
    const int lastErr = errno;
    ShowError(RebuildSegmentOpenFailed(name, lastErr, ""), Status::Error(StatusCode::OpenFailed, lastErr, name));
    return false;
  }
  IndexHeader h;
  int64_t got = f.Read(h.bytes, kIndexHeaderSize);
  if (got < 0) {
    const int lastErr = errno;
    ShowError(RebuildSegmentOpenFailed(name, lastErr, ""), Status::Error(StatusCode::ReadFailed, lastErr, name));
    return false;
  }
  f.Close();
  const uint32_t flags = h.Flags();
  bool raid = (flags & HF_RAID) != 0, noParity = (flags & HF_NO_PARITY) != 0;
  int64_t n = h.SegmentCount();
  // Both headers with the set's parameters damaged: a recovery segment's
  // footer names the set.
  RecoveryIdentity id;
  if ((got < static_cast<int64_t>(kIndexHeaderSize) || !h.CrcMatches()) && FindRecoveryIdentity(basePath, id)) {
    raid = true;
    noParity = false;
    n = id.dataSegments;
  }
  if (!CheckIndexHeader(h, 1, raid, noParity, n, basePath)) return false;
  out.n = h.SegmentCount();
  if (h.Magic() == MagicKind::Current) {
    out.raid = (h.Flags() & HF_RAID) != 0;
    out.noParity = (h.Flags() & HF_NO_PARITY) != 0;
    out.found = true;
  }
  return true;
}

}  // namespace tess
