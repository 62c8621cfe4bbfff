#include "container/raid_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "container/fault_repair.h"
#include "container/loss_decoder.h"
#include "container/messages.h"
#include "container/parallel_reconstruct.h"
#include "container/raid_parity.h"
#include "container/segment_input.h"
#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/paths.h"

namespace tess {

void RecoveryScope::ShowError(const std::string& text) const {
  ui.MessageBox(text, Buttons::Ok, Icon::Error);
  if (failure) {
    failure->failure = text;
    failure->status = Status();
  }
}

int64_t ComputedSegmentInput::Seek(int64_t distance, SeekMethod method) {
  const int64_t base = method == SeekMethod::Begin ? 0 : method == SeekMethod::Current ? pos_ : length_;
  if (base + distance < 0) {
    errno = EINVAL;
    return -1;
  }
  pos_ = base + distance;
  return pos_;
}

int64_t ComputedSegmentInput::Remaining(size_t n) const {
  return std::min<int64_t>(static_cast<int64_t>(n), std::max<int64_t>(0, length_ - pos_));
}

namespace {

const char kRepairAllocError[] =
    "ERROR:\n\nUnable to allocate memory for operation!\nRAID data reconstruction can not be completed";

// Text for a read that ended before the bytes it needed.
std::string ReadFailureText(int64_t got) {
  return got < 0 ? GetSystemErrorText() : std::string("unexpected end of file");
}

// The alternate directory chosen for one repair replaces the directory of
// basePath for the rest of that repair.
std::string WithDirectory(const std::string& dir, const std::string& basePath) {
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  return d + FileNamePart(basePath);
}

// Finds every source of a repair of segment i: the other data segments and
// the parity segment N, asking for their directory when the first is not
// where basePath says. names gets them in order.
bool FindOtherSegments(const RecoveryScope& scope, std::string basePath, int64_t n, int64_t i,
                       std::vector<std::string>& names) {
  const int64_t j0 = i == 0 ? 1 : 0;
  std::string lastAsked;
  for (;;) {
    std::string first = SegmentName(basePath, j0);
    if (FileTargetExists(first)) break;
    std::string question =
        "ERROR:\n\nUnable to locate file segment:   " + first +
        "\n\nIf this file is on a removable disk it must be copied to a system hard drive \n"
        "before the RAID data reconstruction process can begin.\n\n"
        "If these segments have already been copied to your hard disk \n"
        "you can select the appropriate path by clicking YES.\n\n"
        "Would you like to select the directory location containing all of the Tessaline file segments?";
    if (scope.ui.AskForSegmentDirectory(question) != Answer::Yes) {
      scope.ShowError("ERROR:\n\nRAID data reconstruction could not be completed.");
      return false;
    }
    auto folder = scope.ui.BrowseFolder("Select the Directory Location Containing the Tessaline File Segments");
    if (folder) basePath = WithDirectory(*folder, basePath);
  }
  names.clear();
  names.push_back(SegmentName(basePath, j0));
  for (int64_t j = j0 + 1; j <= n; ++j) {
    if (j == i) continue;
    std::string name = SegmentName(basePath, j);
    if (!FileTargetExists(name)) {
      scope.ShowError("ERROR:\n\nUnable to locate file segment:   " + name +
                      "\n\nIf this file is on a removable disk it must be copied to a system hard drive \n"
                      "before the RAID data reconstruction process can begin.");
      return false;
    }
    names.push_back(name);
  }
  return true;
}

// Reads a missing segment as the XOR of its sources, without writing it.
class XorSegmentInput : public ComputedSegmentInput {
 public:
  XorSegmentInput(std::vector<File> sources, int64_t length)
      : ComputedSegmentInput(length), sources_(std::move(sources)) {}

  int64_t Read(void* buf, size_t n) override {
    const int64_t want = Remaining(n);
    if (want <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, static_cast<size_t>(want));
    if (scratch_.size() < static_cast<size_t>(want) && !scratch_.Allocate(static_cast<size_t>(want))) {
      errno = ENOMEM;
      return -1;
    }
    for (File& f : sources_) {
      int64_t got = f.ReadAt(scratch_.data(), static_cast<size_t>(want), pos_);
      if (got < 0) return -1;
      XorInto(out, scratch_.data(), static_cast<size_t>(got));
    }
    pos_ += want;
    return want;
  }

 private:
  std::vector<File> sources_;
  AlignedBuffer scratch_;
};

// One reconstruction in a fresh parity engine: its open-file table, the
// file it is creating and whether to delete that file when it ends. The
// messages go to the repair's front end.
class ReconstructionRun {
 public:
  explicit ReconstructionRun(const RecoveryScope& scope) : scope_(scope), parity_(scope.job) {}

  // Steps shared by the real reconstruction and the inspection: open the
  // sources, recompute and test the header. With create, also makes file m.
  bool Prepare(const std::string& basePath, int64_t n, int64_t m, bool create) {
    EnsureOpenFileLimit(n + 2);
    for (int64_t j = 0; j <= n; ++j) {
      if (j == m) continue;
      std::string name = SegmentName(basePath, j);
      if (!parity_.OpenSource(name, static_cast<int>(std::min<int64_t>(j, INT_MAX)))) {
        Fail(RepairSegmentOpenFailed(name, errno));
        return false;
      }
    }
    // The sources were opened in number order: the parity segment came last.
    const int64_t paritySize = parity_.table().empty() ? 0 : parity_.table().back().file.Size();
    name_ = SegmentName(basePath, m);
    if (create && !CreateOutput(static_cast<int>(std::min<int64_t>(m, INT_MAX)))) {
      Fail(RepairSegmentCreateFailed(name_, errno));
      return false;
    }
    uint8_t b[kIndexHeaderSize];
    header_.Clear();
    auto& table = parity_.table();
    for (size_t t = 0; t < table.size(); ++t) {
      if (static_cast<int>(t) == parity_.outputIndex()) continue;
      int64_t got = table[t].file.Read(b, sizeof b);
      if (got != static_cast<int64_t>(sizeof b)) {
        parity_.deleteOnFailure = true;
        Fail(RepairSegmentReadFailed(table[t].file.path(), ReadFailureText(got)));
        return false;
      }
      XorInto(header_.bytes, b, sizeof b);
    }
    // The parity segment is as long as the longest data segment, so a
    // recomputed length beyond it cannot be the lost segment's.
    if (!header_.CrcMatches() || header_.SegmentLength() < kIndexHeaderSize ||
        header_.SegmentLength() > static_cast<uint64_t>(std::max<int64_t>(paritySize, 0))) {
      parity_.deleteOnFailure = true;
      Fail(kRaidMultipleErrors);
      return false;
    }
    length_ = static_cast<int64_t>(header_.SegmentLength());
    return true;
  }

  // With check, the blocks are followed as they are written.
  bool Write(BlockCheck* check = nullptr) {
    File& out = parity_.table()[static_cast<size_t>(parity_.outputIndex())].file;
    if (!out.Write(header_.bytes, kIndexHeaderSize)) return WriteFailed();
    if (check) check->Feed(header_.bytes, kIndexHeaderSize);
    int64_t written = kIndexHeaderSize;
    FrontEnd& ui = scope_.ui;
    ProgressState saved = ui.GetProgress();
    ui.SetProgressRange(0, length_ / 1024);
    ui.SetStatusLine(name_);
    ShowProgressKB(ui, written / 1024, length_ / 1024);

    // The body: every source's bytes at the same offsets, XORed in chunks
    // on the pool and written in order here.
    std::vector<const File*> sources;
    for (size_t t = 0; t < parity_.table().size(); ++t)
      if (static_cast<int>(t) != parity_.outputIndex()) sources.push_back(&parity_.table()[t].file);
    ParallelXor body(std::move(sources), kIndexHeaderSize, length_);
    int writeErr = 0;
    const ParallelXor::Result r = body.Run([&](const uint8_t* data, size_t len) {
      if (scope_.job.AbortRequested()) return false;
      if (!out.Write(data, len)) {
        writeErr = errno ? errno : EIO;
        return false;
      }
      if (check) check->Feed(data, len);
      written += static_cast<int64_t>(len);
      ShowProgressKB(ui, written / 1024, length_ / 1024);
      return true;
    });
    if (writeErr != 0) {
      errno = writeErr;
      return WriteFailed();
    }
    switch (r) {
      case ParallelXor::Result::Done: break;
      case ParallelXor::Result::Stopped: parity_.deleteOnFailure = true; return false;
      case ParallelXor::Result::NoMemory:
        parity_.deleteOnFailure = true;
        Fail("ERROR:\n\nUnable to allocate memory for operation!\nRAID segment reconstruction can not be performed");
        return false;
      case ParallelXor::Result::ReadFailed: {
        parity_.deleteOnFailure = true;
        const size_t t = body.failedSource() + (static_cast<int>(body.failedSource()) >= parity_.outputIndex() ? 1 : 0);
        Fail(RepairSegmentReadFailed(parity_.table()[t].file.path(), GetSystemErrorText(body.failedErrno())));
        return false;
      }
    }
    if (!out.Close()) return WriteFailed();
    ui.RestoreProgress(saved);
    // Complete: it takes the segment's name, unless something took that
    // name meanwhile; then it is read from where it was made.
    madeAt_ = parity_.outputToDelete;
    if (!finalName_.empty() && RenameNoReplace(madeAt_, finalName_)) madeAt_ = finalName_;
    parity_.outputToDelete.clear();
    return true;
  }

  // Where the recreated segment is: its own name, or a temporary file.
  const std::string& madeAt() const { return madeAt_; }
  // After Prepare: its length and form, from the recomputed header.
  int64_t length() const { return length_; }
  bool compressed() const { return (header_.Flags() & HF_COMPRESSED) != 0; }
  std::string spareDir;  // for a segment that cannot be made beside the others

  std::unique_ptr<SegmentInput> TakeVirtual() {
    std::vector<File> sources;
    for (auto& e : parity_.table()) sources.push_back(std::move(e.file));
    parity_.table().clear();
    return std::make_unique<XorSegmentInput>(std::move(sources), length_);
  }

 private:
  void Fail(const std::string& text) { scope_.ShowError(text); }
  bool WriteFailed() {
    parity_.deleteOnFailure = true;
    Fail(RepairSegmentWriteFailed(name_, errno));
    return false;
  }

  // The recreated segment is written under a temporary name and renamed
  // when complete, so a killed reconstruction leaves no partial segment.
  // Where the set's folder takes no new file (read-only media), or the name
  // is taken by something that is no segment (a directory, a dangling or
  // looping link), it is made in spareDir instead and used from there.
  bool CreateOutput(int number) {
    const std::string dir = DirectoryPart(name_);
    const std::string stem = "." + FileNamePart(name_) + ".";
    struct stat st;
    const bool nameFree = ::lstat(name_.c_str(), &st) != 0 && errno == ENOENT;
    if (nameFree && DirectoryWritable(dir)) {
      if (parity_.CreateTempOutput(dir + stem, number)) {
        finalName_ = name_;
        return true;
      }
      if (errno != EROFS && errno != EACCES && errno != EPERM) return false;
    }
    finalName_.clear();
    std::string spare = spareDir.empty() ? TempDir() : spareDir;
    if (spare.back() != '/') spare += '/';
    return parity_.CreateTempOutput(spare + stem, number);
  }

  const RecoveryScope& scope_;
  CRaidParity parity_;
  std::string name_;
  std::string finalName_;
  std::string madeAt_;
  IndexHeader header_;
  int64_t length_ = 0;
};

// A segment recreated through the parity alone comes out wrong where
// another segment is damaged in place; with recovery segments at hand the
// blocks found bad as it was written are recomputed.
bool RepairRecreated(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m,
                     const std::string& made, const BlockCheck& check, int64_t length, bool compress) {
  if (check.firstBad() < 0) return true;
  File f = File::OpenReadWrite(made);
  if (!f.IsOpen()) {
    scope.ShowError(RepairSegmentReadFailed(made, GetSystemErrorText()));
    return false;
  }
  return RepairRecreatedBlocks(scope, basePath, n, m, f, check.firstBad(), length, compress);
}

}  // namespace

bool ReconstructSegment(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m,
                        const std::string& spareDir, std::string* madeAt) {
  // One loss with the parity segment at hand stays the parity's work.
  if (NeedsRecoveryRows(basePath, n, m) && FindRecoveryRows(basePath, n).k > 1) {
    if (!ReconstructLostSegments(scope, basePath, n, m)) return false;
    if (madeAt) *madeAt = SegmentName(basePath, m);
    return true;
  }
  ReconstructionRun run(scope);
  run.spareDir = spareDir;
  if (!run.Prepare(basePath, n, m, true)) return false;
  const bool rows = FindRecoveryRows(basePath, n).k > 1;
  BlockCheck check(run.length(), run.compressed());
  if (!run.Write(rows ? &check : nullptr)) return false;
  if (rows && !RepairRecreated(scope, basePath, n, m, run.madeAt(), check, run.length(), run.compressed())) {
    DeleteFile(run.madeAt());
    return false;
  }
  if (madeAt) *madeAt = run.madeAt();
  return true;
}

std::unique_ptr<SegmentInput> OpenReconstructedSegment(const RecoveryScope& scope, const std::string& basePath,
                                                       int64_t n, int64_t m) {
  if (NeedsRecoveryRows(basePath, n, m) && FindRecoveryRows(basePath, n).k > 1)
    return OpenDecodedSegment(scope, basePath, n, m);
  ReconstructionRun run(scope);
  if (!run.Prepare(basePath, n, m, false)) return nullptr;
  return run.TakeVirtual();
}

namespace {

// The XOR of the other segments' bytes at start into a (b: scratch).
bool XorBlock(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t i, int64_t start,
              AlignedBuffer& a, AlignedBuffer& b);

bool HeaderSound(const uint8_t* bytes) {
  IndexHeader h;
  std::memcpy(h.bytes, bytes, kIndexHeaderSize);
  return h.CrcMatches();
}

}  // namespace

bool RecoverIndexHeader(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t i,
                        IndexHeader& header) {
  FaultRepair repair;
  if (repair.Open(basePath, n, false)) {
    const FaultRepair::Result r = repair.Decode(i, 0, kIndexHeaderSize, header.bytes, HeaderSound);
    if (!ShowFaultResult(scope, basePath, repair, r)) return false;
    header.SetHeaderCrc(0);
    return true;
  }
  std::vector<std::string> names;
  if (!FindOtherSegments(scope, basePath, n, i, names)) return false;
  uint8_t a[kIndexHeaderSize] = {};
  uint8_t b[kIndexHeaderSize];
  for (const std::string& name : names) {
    File f = File::OpenRead(name, AccessHint::RandomAccess);
    if (!f.IsOpen()) {
      scope.ShowError(CheckSegmentOpenFailed(name, errno));
      return false;
    }
    int64_t got = f.Read(b, sizeof b);
    if (got != static_cast<int64_t>(sizeof b)) {
      scope.ShowError(CheckHeaderReadFailed(name, ReadFailureText(got)));
      return false;
    }
    XorInto(a, b, sizeof b);
  }
  std::memcpy(header.bytes, a, sizeof a);
  uint32_t stored = header.HeaderCrc();
  header.SetHeaderCrc(0);
  if (Crc32(header.bytes, kIndexHeaderSize) != stored) {
    scope.ShowError(kRaidMultipleErrors);
    return false;
  }
  return true;
}

bool DecodeRecoveredFrame(const uint8_t* block, int64_t start, int64_t segmentLength, bool compress,
                          int64_t& payloadLength, bool& blockIsCompressed, uint32_t& blockCrc) {
  if (compress) {
    CompressedFrame f = CompressedFrame::Load(block);
    blockIsCompressed = f.storedLength < f.rawLength;
    payloadLength = blockIsCompressed ? f.storedLength : f.rawLength;
    blockCrc = f.blockCrc;
  } else {
    blockIsCompressed = false;
    blockCrc = LoadLE32(block);
    const int64_t frame = kCrcFrameSize;
    payloadLength = start + kMaxBlockData + frame > segmentLength ? segmentLength - start - frame : kMaxBlockData;
  }
  // Every block carries at least one byte: an all-zero frame (sources
  // that have all ended) is no block.
  if (compress && CompressedFrame::Load(block).rawLength == 0) return false;
  return payloadLength > 0 && payloadLength <= kMaxBlockData;
}

bool RecoveredBlockSound(const uint8_t* block, size_t x, int64_t start, int64_t segmentLength, bool compress,
                         int64_t& length, bool& packed) {
  const size_t v = compress ? kCompressedFrameSize : kCrcFrameSize;
  uint32_t blockCrc = 0;
  // A frame that announces more than the block can hold only comes from
  // damage in several segments at the same place.
  return x >= v && DecodeRecoveredFrame(block, start, segmentLength, compress, length, packed, blockCrc) &&
         static_cast<size_t>(length) <= x - v && Crc32(block + v, static_cast<size_t>(length)) == blockCrc;
}

bool RecoverBlock(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t i, int64_t start,
                  int64_t xorLength, int64_t segmentLength, bool compress, uint8_t* data, uint8_t frame[12],
                  int64_t& got, bool& blockIsCompressed) {
  const size_t x = static_cast<size_t>(xorLength);
  AlignedBuffer a, b;
  if (!a.Allocate(x) || !b.Allocate(x)) {
    scope.ShowError(kRepairAllocError);
    return false;
  }
  const size_t v = compress ? kCompressedFrameSize : kCrcFrameSize;
  int64_t length = 0;
  bool packed = false;
  auto sound = [&](const uint8_t* block) {
    return RecoveredBlockSound(block, x, start, segmentLength, compress, length, packed);
  };
  FaultRepair repair;
  if (repair.Open(basePath, n, compress)) {
    if (!ShowFaultResult(scope, basePath, repair, repair.Decode(i, start, x, a.data(), sound))) return false;
  } else if (!XorBlock(scope, basePath, n, i, start, a, b)) {
    return false;
  } else if (!sound(a.data())) {
    scope.ShowError(std::string(kRaidMultipleErrors) + "\n\nApplication will not be terminated.");
    return false;
  }
  std::memcpy(data, a.data() + v, static_cast<size_t>(length));
  got = length;
  std::memcpy(frame, a.data(), v);
  blockIsCompressed = packed;
  return true;
}

namespace {

bool XorBlock(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t i, int64_t start,
              AlignedBuffer& a, AlignedBuffer& b) {
  const size_t x = a.size();
  std::vector<std::string> names;
  if (!FindOtherSegments(scope, basePath, n, i, names)) return false;
  for (size_t s = 0; s < names.size(); ++s) {
    const std::string& name = names[s];
    uint8_t* dst = s == 0 ? a.data() : b.data();
    int64_t got_here = 0;
    if (start < GetFileSize64(name).value) {
      File f = File::OpenRead(name, AccessHint::RandomAccess);
      if (!f.IsOpen()) {
        scope.ShowError(CheckSegmentOpenFailed(name, errno));
        return false;
      }
      if (f.Seek(start, SeekMethod::Begin) < 0) {
        scope.ShowError(CheckSegmentSeekFailed(name, errno));
        return false;
      }
      got_here = f.Read(dst, x);
      if (got_here < 0) {
        scope.ShowError(CheckSegmentReadFailed(name, errno));
        return false;
      }
    }
    std::memset(dst + got_here, 0, x - static_cast<size_t>(got_here));
    if (s > 0) XorInto(a.data(), b.data(), x);
  }
  return true;
}

}  // namespace

}  // namespace tess
