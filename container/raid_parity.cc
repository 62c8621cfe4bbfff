/*
 * Builds the parity segment of a set in one of two ways, and optionally the extra recovery rows.
 * CreateParitySegment opens the N finished data segments together and XORs them chunk by chunk
 * into a temporary file that is renamed at the end. CParityAccumulator does the work during the
 * split: SegmentClosed queues names under a mutex, and its thread takes them in batches and
 * encodes them into mapped temporary files. The order is then Start, SegmentClosed for each
 * segment, CompleteParitySegment, which waits, calls Finish and corrects the headers, and last
 * CompleteRecoverySegments. A temporary file is deleted by Cancel unless Taken or ExtraTaken has
 * cleared its path.
 */
#include "container/raid_parity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "container/recovery_code.h"
#include "container/recovery_segments.h"
#include "container/segment_set.h"
#include "container/split_encoder.h"
#include "job/job_record.h"
#include "platform/cpus.h"
#include "platform/file_util.h"

namespace tess {
namespace {

const char kConstructionTail[] = "  \nRAID segment construction can not be performed";

// Takes the error number as an argument rather than reading errno, because the calls made between
// a failure and its message may change errno.
std::string FileMessage(const char* lead, const std::string& name, int err) {
  return std::string("ERROR:\n\n") + lead + name + "  -  " + GetSystemErrorText(err) + kConstructionTail;
}

// Batches are capped so that a long run of small segments never holds
// more than this many files open at once.
constexpr size_t kMaxBatch = 64;
// A batch gathers segments up to a sixteenth of the memory, at most this
// many bytes, before it is encoded: each row byte is then read and written
// once for all of them, while the segments are still in the page cache.
constexpr int64_t kBatchBytes = int64_t{512} << 20;
// The lower bound of a batch's budget, and the whole budget when the memory size cannot be read.
constexpr int64_t kMinBatchBytes = int64_t{32} << 20;
constexpr int kBackgroundThreads = 2;

// A sixteenth of physical memory, clamped: 4 GiB gives 256 MiB, 16 GiB would give 1 GiB and is cut
// to 512 MiB, and 256 MiB would give 16 MiB and is raised to 32 MiB.
int64_t BatchBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kMinBatchBytes;
  return std::clamp(int64_t{pages} * pageSize / 16, kMinBatchBytes, kBatchBytes);
}

}  // namespace

// The two ranges must not overlap, as __restrict promises the compiler. The memcpy calls load and
// store whole words at addresses of any alignment. With n = 13, one 8-byte word is done here and
// the last 5 bytes one at a time below.
void XorInto(uint8_t* __restrict a, const uint8_t* __restrict b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(a + i, &x, 8);
  }
  for (; i < n; ++i) a[i] ^= b[i];
}

// Best effort: a failure is not reported here and shows up later as an open that fails. The 64 on
// top leave room for descriptors the process holds for other things; 100 data segments and their
// parity ask for 165.
void EnsureOpenFileLimit(int64_t files) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(files) + 64;
  if (lim.rlim_cur >= want) return;
  // Only the soft limit is raised, since an unprivileged process may not go past the hard one.
  lim.rlim_cur = std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

CRaidParity::CRaidParity(JobRecord& job) : job_(job) {}

// The files are closed before the output is deleted. Both conditions are needed: a finished
// operation clears outputToDelete, so nothing is removed then even if the flag is set.
CRaidParity::~CRaidParity() {
  for (auto& e : table_) e.file.Close();
  table_.clear();
  if (deleteOnFailure && !outputToDelete.empty()) DeleteFile(outputToDelete);
}

void CRaidParity::ShowError(const std::string& text, Icon icon) {
  if (job_.ui) job_.ui->MessageBox(text, Buttons::Ok, icon);
}

bool CRaidParity::AllocateBuffers(size_t size) {
  // A set whose longest segment is empty asks for 0 bytes; one byte keeps that from being a
  // request for nothing.
  if (size == 0) size = 1;
  return a_.Allocate(size) && b_.Allocate(size);
}

bool CRaidParity::OpenSource(const std::string& name, int number) {
  File f = File::OpenRead(name, AccessHint::RandomAccess);
  if (!f.IsOpen()) return false;
  table_.push_back(OpenEntry{std::move(f), number, false});
  return true;
}

bool CRaidParity::CreateOutput(const std::string& name, int number) {
  File f = File::Create(name, AccessHint::Normal);
  if (!f.IsOpen()) return false;
  outputToDelete = name;
  // Taken before the push_back, so it is the index the new entry is about to get. XorChunk skips
  // this index and WriteOutput writes to it.
  output_index_ = static_cast<int>(table_.size());
  table_.push_back(OpenEntry{std::move(f), number, false});
  return true;
}

bool CRaidParity::CreateTempOutput(const std::string& prefix, int number, const std::string& finalName) {
  File f = finalName.empty() ? File::CreateTemp(prefix, AccessHint::Normal)
                             : File::CreateTempFor(finalName, prefix, AccessHint::Normal);
  if (!f.IsOpen()) return false;
  // The unique name is known only once the file exists, so it is read back from the file.
  // CreateParitySegment later renames from this path.
  outputToDelete = f.path();
  output_index_ = static_cast<int>(table_.size());
  table_.push_back(OpenEntry{std::move(f), number, false});
  return true;
}

// The first source is read straight into A and the others go through B and are XORed in. For
// sources of 10 and 6 bytes with k = 8, the first call XORs 6 bytes of the second source and marks
// it ended; the next call reads 2 bytes of the first, fills 6 zeros and skips the second.
int CRaidParity::XorChunk(size_t k) {
  bool first = true;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (static_cast<int>(i) == output_index_) continue;
    OpenEntry& e = table_[i];
    uint8_t* dst = first ? a_.data() : b_.data();
    if (e.eof) {
      // A still holds the previous chunk's result, so an ended source in first place has to clear
      // it. In a later place its zeros would change nothing and it is skipped.
      if (first) std::memset(dst, 0, k);
    } else {
      int64_t n = e.file.Read(dst, k);
      if (n < 0) return static_cast<int>(i);
      // A short read is taken as the end of the source, which is not read again. The zero fill
      // matters when the target is A, whose whole k bytes are written out.
      if (static_cast<size_t>(n) < k) {
        std::memset(dst + n, 0, k - static_cast<size_t>(n));
        e.eof = true;
      }
      // Only the n bytes read are XORed, as the rest of B is zero.
      if (!first) XorInto(a_.data(), b_.data(), static_cast<size_t>(n));
    }
    first = false;
  }
  // With no source in the table the result is all zeros, not what the buffer held before.
  if (first) std::memset(a_.data(), 0, k);
  return -1;
}

bool CRaidParity::WriteOutput(size_t k) {
  if (output_index_ < 0) {
    // No system call has failed here, so errno is set by hand for callers that build their message
    // from it.
    errno = EBADF;
    return false;
  }
  return table_[static_cast<size_t>(output_index_)].file.Write(a_.data(), k).ok();
}

void CRaidParity::ShowStart(const std::string& parityName, int64_t maxKB) {
  if (!job_.ui) return;
  job_.ui->SetProgressRange(0, maxKB);
  job_.ui->SetProgressPos(0);
  ShowProgressKB(*job_.ui, 0, maxKB);
  job_.ui->SetStatusLine(parityName);
}

// Both bounds are inclusive: 2 and kMaxParitySegments data segments pass. A refusal shows a
// warning and creates no parity segment.
bool CRaidParity::CheckLimits(int segmentCount) {
  if (segmentCount < 2) {
    ShowError(
        "ERROR:\n\nRAID parity segment creation is not possible\nwhen only one output segment exists.\n\n"
        "RAID error correction is DISABLED!",
        Icon::Warning);
    return false;
  }
  if (segmentCount > kMaxParitySegments) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "ERROR:\n\nRAID parity segment creation is not possible\nwhen more than %d output segments "
                  "exist.\n\nRAID error correction is DISABLED",
                  kMaxParitySegments);
    ShowError(text, Icon::Warning);
    return false;
  }
  return true;
}

bool CRaidParity::CreateParitySegment(const std::string& sourcePath, int segmentCount, int64_t maxLength) {
  table_.clear();
  // Runs before CheckLimits, so a negative count is raised to 0 rather than turning into a huge
  // size_t. The extra entry is the output.
  table_.reserve(static_cast<size_t>(std::max(segmentCount, 0)) + 1);
  const int64_t maxKB = maxLength / 1024;
  // Data segments are numbered 0 to N-1, so number N names the parity segment.
  const std::string parityName = BuildSegmentFileName(job_, sourcePath, segmentCount);
  ShowStart(parityName, maxKB);
  if (!CheckLimits(segmentCount)) return false;

  // No chunk is longer than the output. With maxLength 0, k is 0, the loop below never runs and an
  // empty parity file is made.
  size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kParityChunkSize), maxLength));
  if (!AllocateBuffers(k)) {
    ShowError("ERROR:\n\nUnable to allocate memory for operation!\nRAID segment construction can not be performed");
    return false;
  }
  // All N data segments and the parity file stay open together.
  EnsureOpenFileLimit(segmentCount + 1);
  for (int n = 0; n < segmentCount; ++n) {
    std::string name = BuildSegmentFileName(job_, sourcePath, n);
    if (!OpenSource(name, n)) {
      ShowError(FileMessage("Unable to open file segment:  ", name, errno));
      return false;
    }
  }
  // Made under a temporary name and renamed when complete, so a killed
  // split never leaves a partial parity segment.
  if (!CreateTempOutput(DirectoryPart(parityName) + ".tessaline-parity-", segmentCount, parityName)) {
    ShowError(FileMessage("Unable to open the RAID file segment:  ", parityName, errno));
    return false;
  }

  int64_t position = 0;
  int64_t written = 0;
  while (position < maxLength) {
    if (job_.AbortRequested()) {
      // From here on a failure leaves the removal of the temporary file to the destructor, which
      // acts on this flag.
      deleteOnFailure = true;
      return false;
    }
    int bad = XorChunk(k);
    if (bad >= 0) {
      // Saved first, since building the message could overwrite errno.
      int err = errno;
      deleteOnFailure = true;
      ShowError(FileMessage("Unable to read from file segment:  ", table_[static_cast<size_t>(bad)].file.path(), err));
      return false;
    }
    if (!WriteOutput(k)) {
      int err = errno;
      deleteOnFailure = true;
      ShowError(FileMessage("Unable to write to RAID data segment:  ", parityName, err));
      return false;
    }
    written += static_cast<int64_t>(k);
    position += static_cast<int64_t>(k);
    // Shortens the last chunk so that the output ends at exactly maxLength: 25 MiB is written as
    // 10, 10 and 5 MiB. At the end k becomes 0 and the loop stops.
    if (position + static_cast<int64_t>(k) > maxLength) k = static_cast<size_t>(maxLength - position);
    if (job_.ui) ShowProgressKB(*job_.ui, written / 1024, maxKB);
  }
  File& out = table_[static_cast<size_t>(output_index_)].file;
  // The file is closed before the rename, so an error reported only at close still keeps the final
  // name from being given to it.
  if (!out.Close() || ::rename(outputToDelete.c_str(), parityName.c_str()) != 0) {
    int err = errno;
    deleteOnFailure = true;
    ShowError(FileMessage("Unable to write to RAID data segment:  ", parityName, err));
    return false;
  }
  // The temporary name no longer exists after the rename; with the path cleared the destructor has
  // nothing to delete.
  outputToDelete.clear();
  if (job_.ui) {
    ShowProgressDone(*job_.ui, maxKB);
    job_.ui->SetProgressPos(written / 1024);
  }
  return true;
}

bool CRaidParity::CompleteParitySegment(CParityAccumulator& acc, const std::string& sourcePath, int segmentCount,
                                        int64_t maxLength, const IndexHeader finalHeaders[2]) {
  const int64_t maxKB = maxLength / 1024;
  const std::string parityName = BuildSegmentFileName(job_, sourcePath, segmentCount);
  ShowStart(parityName, maxKB);
  if (!CheckLimits(segmentCount)) {
    acc.Cancel();
    return false;
  }
  // The accumulator is usually done by now; wait for its last segments,
  // polling for an abort as the chunked creation would.
  while (!acc.WaitIdle(20)) {
    if (job_.AbortRequested()) {
      acc.Cancel();
      return false;
    }
    // An estimate from the share of segments encoded: 3 of 10 with maxKB 5000 shows 1500.
    int64_t done = static_cast<int64_t>(acc.processed()) * maxKB / std::max(segmentCount, 1);
    if (job_.ui) ShowProgressKB(*job_.ui, done, maxKB);
  }
  if (job_.AbortRequested()) {
    acc.Cancel();
    return false;
  }
  // WaitIdle also returns true after a failure or when no thread was started, so the result's fail
  // field has to be looked at before the parity file is used.
  CParityAccumulator::Result built = acc.Finish();
  CParityAccumulator::FailKind fail = built.fail;
  std::string failName = built.failName;
  int failErr = built.failErr;
  if (fail == CParityAccumulator::FailKind::None) {
    // Swap the headers of segments 0 and 1 as they were read for the final ones.
    uint8_t region[kIndexHeaderSize];
    int64_t n = built.parity.ReadAt(region, sizeof region, 0);
    if (n != static_cast<int64_t>(sizeof region)) {
      fail = CParityAccumulator::FailKind::WriteParity;
      // A short read sets no errno, so EIO stands in for it.
      failErr = n < 0 ? errno : EIO;
    } else {
      // XOR undoes itself, so the old header cancels out and the new one takes its place. If the
      // other segments XOR to 0x30 at some byte and the old header has 0x12 there, the parity
      // holds 0x22; XOR with 0x12 gives 0x30, and with a new 0x15 gives 0x25.
      for (int s = 0; s < std::min(segmentCount, 2); ++s) {
        XorInto(region, built.seenHeaders[s], sizeof region);
        XorInto(region, finalHeaders[s].bytes, sizeof region);
      }
      if (!built.parity.WriteAt(region, sizeof region, 0)) {
        fail = CParityAccumulator::FailKind::WriteParity;
        failErr = errno;
      } else if (built.parityLength != maxLength) {
        fail = CParityAccumulator::FailKind::WriteParity;
        failErr = EIO;
      }
    }
  }
  if (fail == CParityAccumulator::FailKind::None) {
    const Status taken = built.parity.CloseAs(parityName);
    if (taken.ok()) {
      // Must follow a successful CloseAs, so that a later Cancel does not go after the temporary
      // path.
      acc.Taken();
    } else {
      fail = taken.code() == StatusCode::CloseFailed ? CParityAccumulator::FailKind::WriteParity
                                                     : CParityAccumulator::FailKind::Create;
      failErr = taken.err();
    }
  }
  switch (fail) {
    case CParityAccumulator::FailKind::None: break;
    case CParityAccumulator::FailKind::Memory:
      ShowError("ERROR:\n\nUnable to allocate memory for operation!\nRAID segment construction can not be performed");
      break;
    case CParityAccumulator::FailKind::Create:
      ShowError(FileMessage("Unable to open the RAID file segment:  ", parityName, failErr));
      break;
    case CParityAccumulator::FailKind::OpenSource:
      ShowError(FileMessage("Unable to open file segment:  ", failName, failErr));
      break;
    case CParityAccumulator::FailKind::ReadSource:
      ShowError(FileMessage("Unable to read from file segment:  ", failName, failErr));
      break;
    case CParityAccumulator::FailKind::WriteParity:
      ShowError(FileMessage("Unable to write to RAID data segment:  ", parityName, failErr));
      break;
  }
  if (fail != CParityAccumulator::FailKind::None) {
    acc.Cancel();
    return false;
  }
  if (job_.ui) {
    ShowProgressDone(*job_.ui, maxKB);
    job_.ui->SetProgressPos(maxLength / 1024);
  }
  return true;
}

bool CRaidParity::CompleteRecoverySegments(CParityAccumulator& acc, const std::string& sourcePath, int segmentCount,
                                           int64_t maxLength, const IndexHeader finalHeaders[2],
                                           const uint8_t fileDigest[16]) {
  const int k = acc.rows();
  std::vector<File>& rows = acc.extraRows();
  // Checked before any row is touched, as dropped rows leave extraRows() empty. The parity segment
  // already has its name and is kept.
  if (acc.rowsDropped() || !RecoveryCodeFits(segmentCount, k)) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "WARNING:\n\n%d recovery segments can serve a set of at most %d data segments;\nthis set has "
                  "%d. Only the RAID parity segment was written.",
                  k, kCodeSymbols - k, segmentCount);
    ShowError(text, Icon::Warning);
    return false;
  }
  RecoveryIdentity id;
  id.k = static_cast<uint32_t>(k);
  id.dataSegments = static_cast<uint32_t>(segmentCount);
  id.bodyLength = static_cast<uint64_t>(maxLength);
  std::memcpy(id.fileDigest, fileDigest, 16);
  // The trailer carries the CRC of the final header of segment 0, not of the header first written.
  id.header0Crc = finalHeaders[0].HeaderCrc();
  // The rows were built from the headers as the split first wrote them.
  std::vector<AlignedBuffer> regions(rows.size());
  std::vector<uint8_t*> outs;
  for (auto& r : regions) {
    r.Allocate(kIndexHeaderSize);
    outs.push_back(r.data());
  }
  // The rows here are 1 to k-1, with outs[r] belonging to row r+1. Row 0 is the parity, which
  // CompleteParitySegment has already corrected.
  RowUpdater updater(k, 1, k - 1);
  for (size_t r = 0; r < rows.size(); ++r) {
    // Extra rows are numbered after the parity: with 10 data segments and k = 3, the parity is 10
    // and the rows are 11 and 12.
    const std::string name = BuildSegmentFileName(job_, sourcePath, segmentCount + static_cast<int>(r + 1));
    auto fail = [&](int err) {
      ShowError(FileMessage("Unable to write to RAID data segment:  ", name, err), Icon::Warning);
      return false;
    };
    if (!outs[r] || rows[r].ReadAt(outs[r], kIndexHeaderSize, 0) != static_cast<int64_t>(kIndexHeaderSize))
      return fail(errno ? errno : EIO);
  }
  // The delta is the old header XOR the final one, so it is zero wherever nothing changed. Only
  // segments 0 and 1 have their headers replaced, and a single-segment set has just the first.
  for (int s = 0; s < std::min(segmentCount, 2); ++s) {
    uint8_t delta[kIndexHeaderSize];
    std::memcpy(delta, acc.seenHeader(s), sizeof delta);
    XorInto(delta, finalHeaders[s].bytes, sizeof delta);
    updater.Add(s, delta, sizeof delta, outs.data());
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string name = BuildSegmentFileName(job_, sourcePath, segmentCount + static_cast<int>(r + 1));
    id.row = static_cast<uint32_t>(r + 1);
    // The corrected header and the trailer go in while the file still has its temporary name, so a
    // row gets its final name only when it is complete.
    if (!rows[r].WriteAt(outs[r], kIndexHeaderSize, 0) || !AppendRecoveryTrailer(rows[r], id)) {
      ShowError(FileMessage("Unable to write to RAID data segment:  ", name, errno), Icon::Warning);
      return false;
    }
    const Status taken = rows[r].CloseAs(name);
    if (!taken.ok()) {
      ShowError(FileMessage("Unable to write to RAID data segment:  ", name, taken.err()), Icon::Warning);
      return false;
    }
    // Marked row by row: if a later row fails, those already named stay, and Cancel deletes only
    // the ones still temporary.
    acc.ExtraTaken(static_cast<int>(r + 1));
  }
  return true;
}

// ---------------------------------------------------------------------------

CParityAccumulator::~CParityAccumulator() { Cancel(); }

// The first failure is kept, since later ones may only follow from it. Takes the mutex itself, so
// the caller must not hold it; the notify ends a WaitIdle in progress.
void CParityAccumulator::SetFailure(FailKind kind, const std::string& name, int err) {
  MutexLock lock(mutex_);
  if (fail_ != FailKind::None) return;
  fail_ = kind;
  fail_name_ = name;
  fail_err_ = err;
  cv_.notify_all();
}

// The files, thread count and budget are set before the thread starts, because the thread reads
// them without the lock. If a file cannot be created no thread is started, and WaitIdle then
// returns true at once with the failure recorded.
void CParityAccumulator::Start(const std::string& directory, int rows) {
  rows_ = std::clamp(rows, 1, kMaxRecoverySegments);
  threads_ = UsableCpus();
  batch_bytes_ = BatchBytes();
  parity_ = File::CreateTemp(directory + ".tessaline-parity-", AccessHint::Normal);
  if (!parity_.IsOpen()) {
    SetFailure(FailKind::Create, std::string(), errno);
    return;
  }
  temp_path_ = parity_.path();
  for (int r = 1; r < rows_; ++r) {
    File f = File::CreateTemp(directory + ".tessaline-parity-", AccessHint::Normal);
    if (!f.IsOpen()) {
      SetFailure(FailKind::Create, std::string(), errno);
      return;
    }
    // Paths are kept apart from the files, so Cancel can still delete by name whatever has not
    // been taken.
    extra_paths_.push_back(f.path());
    extra_.push_back(std::move(f));
  }
  thread_ = std::thread([this] { Loop(); });
}

// Only queues the segment, so the split does not wait for the encoding. The thread opens the file
// by name later, so it must stay in place under that name until it has been processed.
void CParityAccumulator::SegmentClosed(int number, const std::string& name, int64_t length) {
  MutexLock lock(mutex_);
  pending_.push_back(Item{number, name, length});
  pending_bytes_ += length;
  ++received_;
  cv_.notify_all();
}

void CParityAccumulator::AllGiven() {
  MutexLock lock(mutex_);
  // all_given_ releases a batch still waiting to fill up; hurry_ is atomic because a batch already
  // being encoded looks at it without the lock.
  all_given_ = true;
  hurry_ = true;
  cv_.notify_all();
}

int CParityAccumulator::processed() {
  MutexLock lock(mutex_);
  return processed_;
}

// Setting halt_ would cut short a batch in progress, which is why WaitIdle has to return true
// first. The temporary path is kept, so Cancel still deletes the file until Taken is called.
CParityAccumulator::Result CParityAccumulator::Finish() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    halt_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // Unmapping loses nothing: the mappings are shared, so what was stored in them belongs to the
  // files.
  UnmapRows();
  // The thread has ended: what it wrote outside the lock is ours now.
  Result r;
  {
    MutexLock lock(mutex_);
    r.fail = fail_;
    r.failName = fail_name_;
    r.failErr = fail_err_;
  }
  r.parity = std::move(parity_);
  r.parityLength = parity_length_;
  std::memcpy(r.seenHeaders, seen_headers_, sizeof seen_headers_);
  return r;
}

void CParityAccumulator::Taken() { temp_path_.clear(); }

// Row numbers count the parity as row 0, so extra row 1 is at index 0.
void CParityAccumulator::ExtraTaken(int row) { extra_paths_[static_cast<size_t>(row - 1)].clear(); }

bool CParityAccumulator::WaitIdle(int timeoutMs) {
  MutexLock lock(mutex_);
  if (!all_given_) {
    all_given_ = true;
    hurry_ = true;
    cv_.notify_all();
  }
  // Without the fail_ and joinable tests, a thread that stopped early or never started would leave
  // the counts unequal and the caller polling on.
  return cv_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(mutex_) {
    return fail_ != FailKind::None || !thread_.joinable() || processed_ == received_;
  });
}

void CParityAccumulator::Loop() {
  for (;;) {
    std::vector<Item> batch;
    bool tail = false;
    {
      MutexLock lock(mutex_);
      cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || BatchReady(); });
      // Stopping takes priority over queued segments, which are left unprocessed.
      if (stop_ || fail_ != FailKind::None) return;
      // Takes everything queued up to the cap. The rest stays for the next round, and the lock is
      // released before the encoding so that the split can go on queueing.
      size_t n = std::min(pending_.size(), kMaxBatch);
      batch.assign(pending_.begin(), pending_.begin() + static_cast<long>(n));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
      for (const Item& it : batch) pending_bytes_ -= it.length;
      tail = all_given_;
    }
    // More than the limit of segments: no parity will be made.
    if (batch.back().number >= kMaxParitySegments) {
      MutexLock lock(mutex_);
      processed_ += static_cast<int>(batch.size());
      cv_.notify_all();
      continue;
    }
    // The count goes up only after the whole batch is in the rows, so WaitIdle cannot report work
    // still under way.
    if (!ProcessBatch(batch, tail)) return;
    MutexLock lock(mutex_);
    processed_ += static_cast<int>(batch.size());
    cv_.notify_all();
  }
}

// A batch waits for more segments while they fit its budget, unless no
// more will come.
bool CParityAccumulator::BatchReady() {
  // Needed before the all_given_ test, which would otherwise let Loop take an empty batch and call
  // back() on it.
  if (pending_.empty()) return false;
  return all_given_ || pending_bytes_ >= batch_bytes_ || pending_.size() >= kMaxBatch;
}

// The rows (the parity first) are updated in place in their files' pages,
// mapped: no copy in and out of the page cache for every batch, and the
// kernel may write them back and drop them, so memory stays bounded.
bool CParityAccumulator::MapRows(int64_t length) {
  // The mapping only grows; a shorter last segment reuses it. A length of 0 also returns here, as
  // mmap refuses an empty mapping.
  if (length <= mapped_) return true;
  UnmapRows();
  for (size_t r = 0; r <= extra_.size(); ++r) {
    File& f = r == 0 ? parity_ : extra_[r - 1];
    // The blocks are reserved first: a store into a mapped page the disk
    // has no room for would end the process.
    void* p = MAP_FAILED;
    // Returns the error number itself and does not set errno. It also extends the file with zeros,
    // which is what shorter segments encoded earlier count as beyond their end.
    int err = ::posix_fallocate(f.fd(), 0, length);
    if (err == 0) {
      p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd(), 0);
      err = errno;
    }
    if (p == MAP_FAILED) {
      SetFailure(FailKind::WriteParity, r == 0 ? temp_path_ : extra_paths_[r - 1], err);
      UnmapRows();
      return false;
    }
    maps_.push_back(static_cast<uint8_t*>(p));
  }
  mapped_ = length;
  return true;
}

void CParityAccumulator::UnmapRows() {
  for (uint8_t* p : maps_) ::munmap(p, static_cast<size_t>(mapped_));
  maps_.clear();
  mapped_ = 0;
}

// A set past the code's bound keeps its parity but no extra rows.
void CParityAccumulator::DropExtraRows() {
  rows_dropped_ = true;
  // This unmaps the parity too. Its bytes stay in its file, and the MapRows call that follows in
  // ProcessBatch maps it again without the extra rows.
  UnmapRows();
  for (File& f : extra_) f.Close();
  extra_.clear();
  for (std::string& p : extra_paths_)
    if (!p.empty()) DeleteFile(p);
  extra_paths_.clear();
}

bool CParityAccumulator::ProcessBatch(const std::vector<Item>& batch, bool tail) {
  // The last number plus one is the size of the set so far, so the rows go as soon as the set
  // outgrows the code, before this batch is encoded.
  if (!extra_.empty() && !RecoveryCodeFits(batch.back().number + 1, rows_)) DropExtraRows();
  std::vector<File> files;
  files.reserve(batch.size());
  int64_t longest = 0;
  for (const Item& it : batch) {
    File f = File::OpenRead(it.name, AccessHint::Sequential);
    if (!f.IsOpen()) {
      SetFailure(FailKind::OpenSource, it.name, errno);
      return false;
    }
    files.push_back(std::move(f));
    longest = std::max(longest, it.length);
  }
  // Covers the longer of this batch and all earlier ones, so the rows never shrink below what they
  // already hold.
  if (!MapRows(std::max(longest, parity_length_))) return false;
  EncodeBatch work;
  work.k = rows_;
  work.rows = maps_;
  work.longest = longest;
  // While the split runs, a few workers keep up with it (it reads, digests
  // and writes at memory speed, and more would take the memory's bandwidth
  // from it); once it has ended, the whole pool finishes the set.
  work.threads = tail ? threads_ : std::clamp(threads_ - 2, 1, kBackgroundThreads);
  work.background = !tail;
  // Pointers to the atomics, not copies: Cancel and AllGiven can then reach a batch that is
  // already running.
  work.stop = &halt_;
  work.hurry = &hurry_;
  work.hurryThreads = threads_;
  for (size_t i = 0; i < batch.size(); ++i)
    work.sources.push_back(EncodeSource{batch[i].number, &files[i], batch[i].length});
  EncodeFailure failure;
  if (!EncodeSegments(work, seen_headers_, failure)) {
    // A source index means that segment could not be read, and an error without one is reported as
    // lack of memory. With neither, nothing is recorded.
    if (failure.source >= 0)
      SetFailure(FailKind::ReadSource, batch[static_cast<size_t>(failure.source)].name, failure.err);
    else if (failure.err != 0)
      SetFailure(FailKind::Memory, std::string(), failure.err);
    return false;
  }
  // Advanced only after a successful batch; CompleteParitySegment compares the final value with
  // maxLength.
  parity_length_ = std::max(parity_length_, longest);
  return true;
}

// Also run by the destructor, since destroying a std::thread that is still joinable ends the
// process. The thread is joined before the rows are unmapped and closed, because it may be writing
// to them. A second call finds the paths cleared and deletes nothing more.
void CParityAccumulator::Cancel() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    halt_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  UnmapRows();
  parity_.Close();
  if (!temp_path_.empty()) {
    DeleteFile(temp_path_);
    temp_path_.clear();
  }
  for (File& f : extra_) f.Close();
  for (std::string& p : extra_paths_)
    if (!p.empty()) DeleteFile(p);
  extra_paths_.clear();
}

}  // namespace tess
