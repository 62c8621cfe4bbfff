#include "container/loss_decoder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "container/fault_repair.h"
#include "container/messages.h"
#include "container/raid_parity.h"
#include "container/raid_recovery.h"
#include "container/segment_input.h"
#include "container/segment_naming.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/cpus.h"
#include "platform/file_util.h"
#include "platform/thread_annotations.h"

namespace tess {
namespace {

const char kRepairAllocText[] =
    "ERROR:\n\nUnable to allocate memory for operation!\nRAID data reconstruction can not be completed";

constexpr size_t kDecodeChunk = 4194304;

// The set's whole-file digest and segment 0's header CRC, from segment 0
// or 1 (both carry the final digest); header0 stays unknown without 0.
bool SetIdentity(const std::string& basePath, RecoveryIdentity& id, bool& haveHeader0) {
  haveHeader0 = false;
  for (int s = 0; s < 2; ++s) {
    File f = File::OpenRead(SegmentName(basePath, s), AccessHint::RandomAccess);
    IndexHeader h;
    if (!f.IsOpen() || f.ReadAt(h.bytes, kIndexHeaderSize, 0) != static_cast<int64_t>(kIndexHeaderSize) ||
        !h.CrcMatches())
      continue;
    std::memcpy(id.fileDigest, h.FileDigest(), 16);
    if (s == 0) {
      id.header0Crc = h.HeaderCrc();
      haveHeader0 = true;
    }
    return true;
  }
  return false;
}

std::string TooFewRowsText(const std::string& basePath, const std::vector<int64_t>& lost, size_t rows) {
  std::string text = "ERROR:\n\n" + std::to_string(lost.size()) + " segments are missing, only " +
                     std::to_string(rows) + (rows == 1 ? " recovery segment" : " recovery segments") +
                     ": the set cannot be rebuilt.\n";
  for (int64_t j : lost) text += "\n" + SegmentName(basePath, j);
  return text;
}

}  // namespace

RecoveryRows FindRecoveryRows(const std::string& basePath, int64_t n) {
  RecoveryRows r;
  if (FileTargetExists(SegmentName(basePath, n))) r.rows.push_back(0);
  // The first extra segment that reads as one tells the code's size.
  RecoveryIdentity first;
  int probe = 1;
  while (probe < kMaxRecoverySegments && !ReadRecoveryIdentity(RecoverySegmentName(basePath, n, probe), first)) ++probe;
  if (probe == kMaxRecoverySegments) {
    if (FileTargetExists(SegmentName(basePath, n + 1))) r.foreign.push_back(SegmentName(basePath, n + 1));
    return r;
  }
  RecoveryIdentity want = first;
  bool haveHeader0 = false;
  // Without headers 0 and 1 the rows are held to the first one's digest.
  if (!SetIdentity(basePath, want, haveHeader0)) haveHeader0 = false;
  const int64_t parityLength = GetFileSize64(SegmentName(basePath, n)).value;
  r.k = static_cast<int>(first.k);
  for (int row = 1; row < r.k; ++row) {
    const std::string name = RecoverySegmentName(basePath, n, row);
    if (!FileTargetExists(name)) continue;
    want.row = static_cast<uint32_t>(row);
    RecoveryRowFile f;
    const bool sound = static_cast<int64_t>(want.dataSegments) == n &&
                       (parityLength < 0 || static_cast<uint64_t>(parityLength) == want.bodyLength) &&
                       f.Open(name, want, haveHeader0);
    if (sound)
      r.rows.push_back(row);
    else
      r.foreign.push_back(name);
  }
  return r;
}

bool FindCountFromRecoveryRows(const std::string& basePath, int64_t& n) {
  constexpr int64_t kLastNumber = 2000 + kMaxRecoverySegments;
  for (int64_t j = 2; j <= kLastNumber; ++j) {
    const std::string name = SegmentName(basePath, j);
    RecoveryIdentity id;
    if (!FileTargetExists(name) || !ReadRecoveryIdentity(name, id)) continue;
    if (static_cast<int64_t>(id.dataSegments) + id.row != j) continue;
    n = id.dataSegments;
    return true;
  }
  return false;
}

// A present segment whose header fails its CRC, or that is shorter than
// its header says: its bytes cannot serve as a source.
bool PresentSegmentAtFault(const std::string& name) {
  File f = File::OpenRead(name, AccessHint::RandomAccess);
  IndexHeader h;
  if (!f.IsOpen()) return false;
  return f.ReadAt(h.bytes, kIndexHeaderSize, 0) != static_cast<int64_t>(kIndexHeaderSize) || !h.CrcMatches() ||
         static_cast<uint64_t>(f.Size()) < h.SegmentLength();
}

bool NeedsRecoveryRows(const std::string& basePath, int64_t n, int64_t m) {
  if (!FileTargetExists(SegmentName(basePath, n))) return true;
  for (int64_t j = 0; j < n; ++j) {
    if (j == m) continue;
    const std::string name = SegmentName(basePath, j);
    if (!FileTargetExists(name) || PresentSegmentAtFault(name)) return true;
  }
  return false;
}

bool LossDecoder::Prepare(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m) {
  scope_ = &scope;
  lost_.clear();
  missing_.clear();
  for (int64_t j = 0; j < n; ++j) {
    const std::string name = SegmentName(basePath, j);
    const bool missing = j == m || !FileTargetExists(name);
    if (missing || PresentSegmentAtFault(name)) {
      lost_.push_back(j);
      missing_.push_back(missing);
    }
  }
  const RecoveryRows found = FindRecoveryRows(basePath, n);
  if (found.rows.size() < lost_.size() || !RecoveryCodeFits(n, found.k)) {
    scope.ShowError(TooFewRowsText(basePath, lost_, found.rows.size()));
    return false;
  }
  std::vector<int> rows(found.rows.begin(), found.rows.begin() + static_cast<long>(lost_.size()));
  if (!decoder_.Init(found.k, n, lost_, rows)) {
    scope.ShowError(TooFewRowsText(basePath, lost_, found.rows.size()));
    return false;
  }
  EnsureOpenFileLimit(n + found.k + 2);
  for (int64_t j = 0; j < n; ++j) {
    if (std::find(lost_.begin(), lost_.end(), j) != lost_.end()) continue;
    File f = File::OpenRead(SegmentName(basePath, j), AccessHint::RandomAccess);
    if (!f.IsOpen()) {
      scope.ShowError(RepairSegmentOpenFailed(SegmentName(basePath, j), errno));
      return false;
    }
    data_.push_back(std::move(f));
  }
  std::string failed;
  if (!rows_.Open(basePath, n, rows, failed)) {
    scope.ShowError(RepairSegmentOpenFailed(failed, errno ? errno : EIO));
    return false;
  }
  body_ = rows_.bodyLength();
  in_.resize(decoder_.sourceCount());
  for (auto& b : in_)
    if (!b.Allocate(kDecodeChunk)) {
      scope.ShowError(kRepairAllocText);
      return false;
    }
  return true;
}

bool LossDecoder::Read(int64_t offset, size_t len, uint8_t* const* outs) {
  std::vector<uint8_t*> at(lost_.size());
  for (size_t done = 0; done < len;) {
    const size_t k = std::min(kDecodeChunk, len - done);
    for (size_t t = 0; t < lost_.size(); ++t) at[t] = outs[t] + done;
    std::string failed;
    if (!ReadShared(offset + static_cast<int64_t>(done), k, at.data(), in_, failed)) {
      scope_->ShowError(failed);
      return false;
    }
    done += k;
  }
  return true;
}

bool LossDecoder::ReadShared(int64_t offset, size_t len, uint8_t* const* outs, std::vector<AlignedBuffer>& in,
                             std::string& failed) const {
  // The rows whole, as their granules are checked where they are read; the
  // data segments a piece at a time, each piece decoded while its bytes are
  // still in the cache.
  const size_t firstRow = data_.size();
  for (size_t r = 0; r < rows_.rows().size(); ++r) {
    std::string name;
    if (!rows_.Read(r, in[firstRow + r].data(), len, offset, name)) {
      failed = RepairSegmentReadFailed(
          name, rows_.rows()[r] == 0 ? GetSystemErrorText() : std::string("damaged recovery segment"));
      return false;
    }
  }
  constexpr size_t kPiece = 131072;
  std::vector<const uint8_t*> sources(in.size());
  std::vector<uint8_t*> at(lost_.size());
  for (size_t p = 0; p < len; p += kPiece) {
    const size_t n = std::min(kPiece, len - p);
    for (size_t s = 0; s < data_.size(); ++s) {
      uint8_t* buf = in[s].data() + p;
      const Result<int64_t> got = data_[s].ReadAtShared(buf, n, offset + static_cast<int64_t>(p));
      if (!got.ok()) {
        failed = RepairSegmentReadFailed(data_[s].path(), GetSystemErrorText(got.status.err()));
        return false;
      }
      std::memset(buf + got.value, 0, n - static_cast<size_t>(got.value));
    }
    for (size_t s = 0; s < in.size(); ++s) sources[s] = in[s].data() + p;
    for (size_t t = 0; t < at.size(); ++t) at[t] = outs[t] + p;
    decoder_.Decode(n, sources.data(), at.data());
  }
  return true;
}

namespace {

// A lost segment read through the decoder, nothing written.
class DecodedSegmentInput : public ComputedSegmentInput {
 public:
  DecodedSegmentInput(std::unique_ptr<LossDecoder> d, size_t index, int64_t length)
      : ComputedSegmentInput(length), d_(std::move(d)), index_(index) {}

  int64_t Read(void* buf, size_t n) override {
    const int64_t want = Remaining(n);
    if (want <= 0) return 0;
    const size_t lost = d_->lost().size();
    if (scratch_.size() < lost) scratch_.resize(lost);
    std::vector<uint8_t*> outs(lost);
    for (size_t t = 0; t < lost; ++t) {
      if (t == index_) {
        outs[t] = static_cast<uint8_t*>(buf);
        continue;
      }
      if (scratch_[t].size() < static_cast<size_t>(want) && !scratch_[t].Allocate(static_cast<size_t>(want))) {
        errno = ENOMEM;
        return -1;
      }
      outs[t] = scratch_[t].data();
    }
    if (!d_->Read(pos_, static_cast<size_t>(want), outs.data())) {
      errno = EIO;
      return -1;
    }
    pos_ += want;
    return want;
  }

 private:
  std::unique_ptr<LossDecoder> d_;
  size_t index_;
  std::vector<AlignedBuffer> scratch_;
};

// The recomputed headers of the lost segments: each must pass its CRC and
// fit in the recovery segments' length.
bool DecodeHeaders(const RecoveryScope& scope, LossDecoder& d, std::vector<IndexHeader>& headers) {
  headers.assign(d.lost().size(), IndexHeader{});
  std::vector<uint8_t*> outs(headers.size());
  for (size_t t = 0; t < headers.size(); ++t) outs[t] = headers[t].bytes;
  if (!d.Read(0, kIndexHeaderSize, outs.data())) return false;
  for (const IndexHeader& h : headers) {
    if (!h.CrcMatches() || h.SegmentLength() < kIndexHeaderSize ||
        h.SegmentLength() > static_cast<uint64_t>(d.bodyLength())) {
      scope.ShowError(kRaidMultipleErrors);
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<SegmentInput> OpenDecodedSegment(const RecoveryScope& scope, const std::string& basePath, int64_t n,
                                                 int64_t m) {
  auto d = std::make_unique<LossDecoder>();
  std::vector<IndexHeader> headers;
  if (!d->Prepare(scope, basePath, n, m) || !DecodeHeaders(scope, *d, headers)) return nullptr;
  const size_t index = static_cast<size_t>(std::find(d->lost().begin(), d->lost().end(), m) - d->lost().begin());
  const auto length = static_cast<int64_t>(headers[index].SegmentLength());
  return std::make_unique<DecodedSegmentInput>(std::move(d), index, length);
}

namespace {

// Bytes each worker of a reconstruction decodes at a time (a whole granule
// of the recovery segments, so that each is checked where it is read), and
// the most all its buffers hold together.
constexpr size_t kWorkerChunk = kRecoveryGranule;
constexpr size_t kReconstructionMemory = size_t{256} << 20;

// The lost segments recreated together: each missing one made under a
// hidden temporary name and named once all are complete, so nothing half
// made stays behind. Chunks are decoded on a pool into a window of slots;
// this thread takes them in order, writes them and follows their blocks,
// so a recreated file is never read back to be checked.
class Reconstruction {
 public:
  Reconstruction(const RecoveryScope& scope, const std::string& basePath, int64_t n)
      : scope_(scope), base_(basePath), n_(n) {}
  ~Reconstruction() {
    for (size_t t = 0; t < outs_.size(); ++t) {
      outs_[t].Close();
      if (!temps_[t].empty()) DeleteFile(temps_[t]);
    }
  }

  bool Run(int64_t m) {
    if (!d_.Prepare(scope_, base_, n_, m) || !DecodeHeaders(scope_, d_, headers_)) return false;
    if (!CreateOutputs() || !DecodeAll() || !RepairBadBlocks()) return false;
    return NameAll();
  }

 private:
  struct Slot {
    std::vector<AlignedBuffer> outs;  // one per lost segment
    int64_t chunk = -1;               // the chunk it holds, once decoded
  };

  size_t lostCount() const { return d_.lost().size(); }
  int64_t LengthOf(size_t t) const { return static_cast<int64_t>(headers_[t].SegmentLength()); }
  int64_t ChunkCount() const {
    return (d_.bodyLength() + static_cast<int64_t>(kWorkerChunk) - 1) / static_cast<int64_t>(kWorkerChunk);
  }
  size_t ChunkLength(int64_t c) const {
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kWorkerChunk),
                                                 d_.bodyLength() - c * static_cast<int64_t>(kWorkerChunk)));
  }

  bool CreateOutputs() {
    const size_t e = lostCount();
    outs_.resize(e);
    names_.resize(e);
    temps_.resize(e);
    for (size_t t = 0; t < e; ++t) {
      names_[t] = SegmentName(base_, d_.lost()[t]);
      checks_.emplace_back(LengthOf(t), (headers_[t].Flags() & HF_COMPRESSED) != 0);
      // A segment at fault on disk is only a source to do without.
      if (!d_.missing(t)) continue;
      outs_[t] = File::CreateTempFor(names_[t], DirectoryPart(names_[t]) + "." + FileNamePart(names_[t]) + ".",
                                     AccessHint::Normal);
      if (!outs_[t].IsOpen()) {
        scope_.ShowError(RepairSegmentCreateFailed(names_[t], errno));
        return false;
      }
      temps_[t] = outs_[t].path();
    }
    return true;
  }

  // One worker: chunks taken in turn, each decoded into its slot once the
  // taker has freed it, until none is left or the run stops.
  void Work() {
    const size_t e = lostCount();
    std::vector<AlignedBuffer> in(d_.sourceCount());
    for (auto& b : in)
      if (!b.Allocate(kWorkerChunk)) return Fail(kRepairAllocText);
    std::vector<uint8_t*> outs(e);
    for (;;) {
      int64_t c = 0;
      {
        MutexLock lock(mutex_);
        while (!stop_ && next_ < ChunkCount() && next_ >= taken_ + static_cast<int64_t>(slots_.size()))
          freed_.wait(lock.native());
        if (stop_ || next_ >= ChunkCount()) return;
        c = next_++;
      }
      Slot& slot = slots_[static_cast<size_t>(c) % slots_.size()];
      for (size_t t = 0; t < e; ++t) outs[t] = slot.outs[t].data();
      std::string why;
      if (!d_.ReadShared(c * static_cast<int64_t>(kWorkerChunk), ChunkLength(c), outs.data(), in, why))
        return Fail(why);
      {
        MutexLock lock(mutex_);
        slot.chunk = c;
      }
      decoded_.notify_all();
    }
  }

  void Fail(const std::string& why) {
    {
      MutexLock lock(mutex_);
      if (!stop_) why_ = why;
      stop_ = true;
    }
    decoded_.notify_all();
    freed_.notify_all();
  }

  // Chunk c, decoded: each missing segment's bytes of it written and
  // followed. False after a message.
  bool TakeChunk(int64_t c, Slot& slot) {
    const int64_t off = c * static_cast<int64_t>(kWorkerChunk);
    for (size_t t = 0; t < lostCount(); ++t) {
      if (!d_.missing(t) || off >= LengthOf(t)) continue;
      const auto w = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ChunkLength(c)), LengthOf(t) - off));
      if (!outs_[t].Write(slot.outs[t].data(), w)) {
        scope_.ShowError(RepairSegmentWriteFailed(names_[t], errno));
        return false;
      }
      checks_[t].Feed(slot.outs[t].data(), w);
    }
    return true;
  }

  // Takes the chunks in order as the workers decode them. False when the
  // run stops: a message shown, or an abort.
  bool TakeAll() {
    for (int64_t c = 0; c < ChunkCount(); ++c) {
      Slot& slot = slots_[static_cast<size_t>(c) % slots_.size()];
      {
        MutexLock lock(mutex_);
        while (!stop_ && slot.chunk != c) decoded_.wait(lock.native());
        if (stop_) {
          scope_.ShowError(why_);
          return false;
        }
      }
      if (scope_.job.AbortRequested() || !TakeChunk(c, slot)) return false;
      {
        MutexLock lock(mutex_);
        taken_ = c + 1;
      }
      freed_.notify_all();
    }
    return true;
  }

  bool DecodeAll() {
    // Workers on the CPUs this process may use, as many as the memory bound
    // allows: each reads every source and has two slots in the window.
    const size_t e = lostCount();
    const size_t perWorker = (d_.sourceCount() + 2 * e) * kWorkerChunk;
    const int workers = static_cast<int>(std::clamp<int64_t>(
        std::min<int64_t>(PoolThreads(), static_cast<int64_t>(kReconstructionMemory / perWorker)), 1, ChunkCount()));
    slots_.resize(2 * static_cast<size_t>(workers));
    for (Slot& slot : slots_) {
      slot.outs.resize(e);
      for (AlignedBuffer& b : slot.outs)
        if (!b.Allocate(kWorkerChunk)) {
          scope_.ShowError(kRepairAllocText);
          return false;
        }
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) pool.emplace_back([this] { Work(); });
    const bool taken = TakeAll();
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    freed_.notify_all();
    for (std::thread& t : pool) t.join();
    return taken;
  }

  // A source damaged in place makes a block come out wrong: the blocks of
  // each recreated segment were followed as it was written, and the bad
  // ones are recomputed with every segment at fault there taken as lost.
  bool RepairBadBlocks() {
    for (size_t t = 0; t < lostCount(); ++t) {
      if (!d_.missing(t) || checks_[t].firstBad() < 0) continue;
      if (!RepairRecreatedBlocks(scope_, base_, n_, d_.lost()[t], outs_[t], checks_[t].firstBad(), LengthOf(t),
                                 (headers_[t].Flags() & HF_COMPRESSED) != 0))
        return false;
    }
    return true;
  }

  bool NameAll() {
    for (size_t t = 0; t < lostCount(); ++t) {
      if (!d_.missing(t)) continue;
      const Status taken = outs_[t].CloseAs(names_[t]);
      if (!taken.ok()) {
        scope_.ShowError(RepairSegmentWriteFailed(names_[t], taken.err()));
        return false;
      }
      temps_[t].clear();
      scope_.ui.MessageBox("NOTICE:\n\nRecovered missing file segment:  " + names_[t], Buttons::Ok, Icon::Information);
    }
    return true;
  }

  const RecoveryScope& scope_;
  std::string base_;
  int64_t n_;
  LossDecoder d_;
  std::vector<IndexHeader> headers_;
  std::vector<File> outs_;
  std::vector<std::string> names_, temps_;
  std::vector<BlockCheck> checks_;
  std::vector<Slot> slots_;  // each slot's chunk field is under mutex_
  Mutex mutex_;
  std::condition_variable decoded_, freed_;
  int64_t next_ GUARDED_BY(mutex_) = 0;   // the next chunk a worker takes
  int64_t taken_ GUARDED_BY(mutex_) = 0;  // chunks written, their slots free
  bool stop_ GUARDED_BY(mutex_) = false;
  std::string why_ GUARDED_BY(mutex_);  // what stopped a worker
};

}  // namespace

bool ReconstructLostSegments(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m) {
  Reconstruction r(scope, basePath, n);
  return r.Run(m);
}

}  // namespace tess
