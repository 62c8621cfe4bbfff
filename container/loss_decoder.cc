#include "container/loss_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "container/fault_repair.h"
#include "container/messages.h"
#include "container/raid_parity.h"
#include "container/raid_recovery.h"
#include "container/segment_input.h"
#include "container/segment_naming.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "platform/file_util.h"

namespace tess {
namespace {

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
      scope.ShowError(
          "ERROR:\n\nUnable to allocate memory for operation!\nRAID data reconstruction can not be completed");
      return false;
    }
  return true;
}

bool LossDecoder::Read(int64_t offset, size_t len, uint8_t* const* outs) {
  for (size_t done = 0; done < len;) {
    const size_t k = std::min(kDecodeChunk, len - done);
    const int64_t at = offset + static_cast<int64_t>(done);
    size_t s = 0;
    std::vector<const uint8_t*> sources;
    auto readPlain = [&](File& f) {
      uint8_t* buf = in_[s++].data();
      int64_t got = f.ReadAt(buf, k, at);
      if (got < 0) {
        scope_->ShowError(RepairSegmentReadFailed(f.path(), GetSystemErrorText()));
        return false;
      }
      std::memset(buf + got, 0, k - static_cast<size_t>(got));
      sources.push_back(buf);
      return true;
    };
    for (File& f : data_)
      if (!readPlain(f)) return false;
    for (size_t r = 0; r < rows_.rows().size(); ++r) {
      uint8_t* buf = in_[s++].data();
      std::string failed;
      if (!rows_.Read(r, buf, k, at, failed)) {
        scope_->ShowError(RepairSegmentReadFailed(
            failed, rows_.rows()[r] == 0 ? GetSystemErrorText() : std::string("damaged recovery segment")));
        return false;
      }
      sources.push_back(buf);
    }
    std::vector<uint8_t*> out;
    for (size_t t = 0; t < lost_.size(); ++t) out.push_back(outs[t] + done);
    decoder_.Decode(k, sources.data(), out.data());
    done += k;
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

bool ReconstructLostSegments(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m) {
  LossDecoder d;
  std::vector<IndexHeader> headers;
  if (!d.Prepare(scope, basePath, n, m) || !DecodeHeaders(scope, d, headers)) return false;
  const size_t e = d.lost().size();
  std::vector<File> outs(e);
  std::vector<std::string> names(e);
  std::vector<AlignedBuffer> bufs(e);
  std::vector<std::string> temps(e);
  // Nothing half made stays behind.
  auto dropAll = [&]() {
    for (size_t t = 0; t < e; ++t) {
      outs[t].Close();
      if (!temps[t].empty()) DeleteFile(temps[t]);
    }
    return false;
  };
  for (size_t t = 0; t < e; ++t) {
    names[t] = SegmentName(basePath, d.lost()[t]);
    if (!bufs[t].Allocate(kDecodeChunk)) {
      scope.ShowError(RepairSegmentCreateFailed(names[t], ENOMEM));
      return dropAll();
    }
    // A segment at fault on disk is only a source to do without.
    if (!d.missing(t)) continue;
    outs[t] =
        File::CreateTempFor(names[t], DirectoryPart(names[t]) + "." + FileNamePart(names[t]) + ".", AccessHint::Normal);
    if (outs[t].IsOpen()) temps[t] = outs[t].path();
    if (!outs[t].IsOpen()) {
      scope.ShowError(RepairSegmentCreateFailed(names[t], errno));
      return dropAll();
    }
  }
  std::vector<uint8_t*> ptrs(e);
  for (size_t t = 0; t < e; ++t) ptrs[t] = bufs[t].data();
  // A block of a source damaged in place comes out wrong: each recreated
  // segment's blocks are checked as they are made.
  std::vector<BlockCheck> checks;
  checks.reserve(e);
  for (size_t t = 0; t < e; ++t)
    checks.emplace_back(static_cast<int64_t>(headers[t].SegmentLength()), (headers[t].Flags() & HF_COMPRESSED) != 0);
  for (int64_t off = 0; off < d.bodyLength(); off += static_cast<int64_t>(kDecodeChunk)) {
    if (scope.job.AbortRequested()) return dropAll();
    const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kDecodeChunk), d.bodyLength() - off));
    if (!d.Read(off, k, ptrs.data())) return dropAll();
    for (size_t t = 0; t < e; ++t) {
      const auto length = static_cast<int64_t>(headers[t].SegmentLength());
      if (off >= length || !d.missing(t)) continue;
      const size_t w = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(k), length - off));
      if (!outs[t].WriteAt(ptrs[t], w, off)) {
        scope.ShowError(RepairSegmentWriteFailed(names[t], errno));
        return dropAll();
      }
      checks[t].Feed(ptrs[t], w);
    }
  }
  for (size_t t = 0; t < e; ++t) {
    if (!d.missing(t) || checks[t].firstBad() < 0) continue;
    if (!RepairRecreatedBlocks(scope, basePath, n, d.lost()[t], outs[t], checks[t].firstBad(),
                               static_cast<int64_t>(headers[t].SegmentLength()),
                               (headers[t].Flags() & HF_COMPRESSED) != 0))
      return dropAll();
  }
  // Every segment complete: each takes its name.
  for (size_t t = 0; t < e; ++t) {
    if (!d.missing(t)) continue;
    const Status taken = outs[t].CloseAs(names[t]);
    if (!taken.ok()) {
      scope.ShowError(RepairSegmentWriteFailed(names[t], taken.err()));
      return dropAll();
    }
    temps[t].clear();
    scope.ui.MessageBox("NOTICE:\n\nRecovered missing file segment:  " + names[t], Buttons::Ok, Icon::Information);
  }
  return true;
}

}  // namespace tess
