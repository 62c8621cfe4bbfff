/*
 * Restores damaged or missing stretches of a segment set from its parity and recovery rows.
 * FaultRepair::Open opens the set and settles the segment lengths; Decode then asks AtFault which
 * segments can't serve in a range, has DecodeWith solve for them, and tries other rows while the
 * caller's check refuses the result. Block verdicts are kept between calls, and so is the latest
 * list of lost segments, which ShowFaultResult reports. RepairRecreatedBlocks runs this over a
 * rebuilt segment, and BlockCheck finds the first bad block in bytes fed as a stream.
 */
#include "container/fault_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <isa-l/crc.h>

#include "container/loss_decoder.h"
#include "container/messages.h"
#include "container/raid_parity.h"
#include "container/raid_recovery.h"
#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "job/frontend.h"
#include "platform/file_util.h"

namespace tess {
namespace {

// Bytes decoded per source at a time: the sources' buffers stay small
// whatever the set's size.
constexpr size_t kRepairChunk = 65536;

}  // namespace

// Runs once the frame is complete and works out the payload size and the CRC to expect. A
// compressed frame holds two lengths and the smaller one is what follows it: stored 700 of raw
// 1000 means 700 bytes. A payload that is empty or runs past length_ marks the block as bad at
// once.
void BlockCheck::StartPayload() {
  const auto frame = static_cast<int64_t>(compress_ ? kCompressedFrameSize : kCrcFrameSize);
  int64_t payload = std::min<int64_t>(kMaxBlockData, length_ - blockStart_ - frame);
  if (compress_) {
    const CompressedFrame c = CompressedFrame::Load(frame_);
    payload = c.storedLength < c.rawLength ? c.storedLength : c.rawLength;
    if (c.rawLength == 0 || c.rawLength > kMaxBlockData) payload = -1;
    want_ = c.blockCrc;
  } else {
    want_ = LoadLE32(frame_);
  }
  if (payload <= 0 || blockStart_ + frame + payload > length_) {
    firstBad_ = blockStart_;
    return;
  }
  payloadLeft_ = payload;
  crc_ = 0;
  inPayload_ = true;
}

// Takes the segment's bytes in order, in pieces of whatever size: each pass stops at the end of
// the header, frame or payload it is in, and the state carries over to the next call. The header
// is skipped unchecked. The first bad block ends the loop for good, as firstBad_ is then set.
void BlockCheck::Feed(const uint8_t* p, size_t n) {
  const size_t frame = compress_ ? kCompressedFrameSize : kCrcFrameSize;
  while (n > 0 && firstBad_ < 0 && pos_ < length_) {
    size_t take = n;
    if (pos_ < static_cast<int64_t>(kIndexHeaderSize)) {
      take = std::min<size_t>(n, kIndexHeaderSize - static_cast<size_t>(pos_));
      blockStart_ = pos_ + static_cast<int64_t>(take);
    } else if (!inPayload_) {
      take = std::min(n, frame - frameGot_);
      std::memcpy(frame_ + frameGot_, p, take);
      frameGot_ += take;
      if (frameGot_ == frame) StartPayload();
    } else {
      take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), payloadLeft_));
      crc_ = crc32_gzip_refl(crc_, p, take);
      payloadLeft_ -= static_cast<int64_t>(take);
      if (payloadLeft_ == 0) {
        if (static_cast<uint32_t>(crc_) != want_) firstBad_ = blockStart_;
        inPayload_ = false;
        frameGot_ = 0;
        blockStart_ = pos_ + static_cast<int64_t>(take);
      }
    }
    pos_ += static_cast<int64_t>(take);
    p += take;
    n -= take;
  }
}

// Row 0 is the parity segment, named as segment n, one past the data segments 0 to n - 1. On
// failure failedName holds the file that stopped it. body_ ends as the longest body among the
// rows.
bool RowReader::Open(const std::string& basePath, int64_t n, const std::vector<int>& rows, std::string& failedName) {
  rows_ = rows;
  extra_.clear();
  body_ = 0;
  for (int row : rows) {
    const std::string name = row == 0 ? SegmentName(basePath, n) : RecoverySegmentName(basePath, n, row);
    failedName = name;
    if (row == 0) {
      parity_ = File::OpenRead(name, AccessHint::RandomAccess);
      if (!parity_.IsOpen()) return false;
      body_ = std::max(body_, parity_.Size());
      continue;
    }
    RecoveryIdentity id;
    auto f = std::make_unique<RecoveryRowFile>();
    if (!ReadRecoveryIdentity(name, id) || !f->Open(name, id, false)) {
      // A file may be refused for its content with errno still 0; EIO gives the caller an error to
      // report.
      if (errno == 0) errno = EIO;
      return false;
    }
    body_ = std::max(body_, static_cast<int64_t>(f->identity().bodyLength));
    extra_.push_back(std::move(f));
  }
  return true;
}

// t is a position in rows_, not a row number: with rows 0, 2 and 3, t = 1 reads row 2 from
// extra_[0]. This holds as long as row 0, if present, comes first.
bool RowReader::Read(size_t t, uint8_t* buf, size_t len, int64_t offset, std::string& failedName) const {
  const size_t firstExtra = !rows_.empty() && rows_[0] == 0 ? 1 : 0;
  if (t < firstExtra) {
    const Result<int64_t> got = parity_.ReadAtShared(buf, len, offset);
    failedName = parity_.path();
    if (!got.ok()) return false;
    // The range may go past the end of the parity segment; those bytes count as zeros.
    std::memset(buf + got.value, 0, len - static_cast<size_t>(got.value));
    return true;
  }
  const RecoveryRowFile& f = *extra_[t - firstExtra];
  failedName = f.name();
  return f.ReadChecked(buf, len, offset);
}

// A data segment that doesn't open is no failure here, as it becomes one to recover, but a row
// that doesn't open is. With one row or none the result is false.
bool FaultRepair::Open(const std::string& basePath, int64_t n, bool compress) {
  const RecoveryRows found = FindRecoveryRows(basePath, n);
  if (found.k <= 1 || !RecoveryCodeFits(n, found.k)) return false;
  base_ = basePath;
  n_ = n;
  k_ = found.k;
  compress_ = compress;
  rows_ = found.rows;
  if (!reader_.Open(basePath, n, rows_, failedName_)) return false;
  EnsureOpenFileLimit(n + k_ + 2);
  segs_.assign(static_cast<size_t>(n), Segment{});
  files_.clear();
  files_.resize(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    Segment& s = segs_[static_cast<size_t>(j)];
    s.name = SegmentName(basePath, j);
    File& f = files_[static_cast<size_t>(j)];
    f = File::OpenRead(s.name, AccessHint::RandomAccess);
    s.present = f.IsOpen();
    if (!s.present) continue;
    s.fileSize = f.Size();
    IndexHeader h;
    s.headerSound = f.ReadAt(h.bytes, kIndexHeaderSize, 0) == static_cast<int64_t>(kIndexHeaderSize) &&
                    h.Magic() == MagicKind::Current && h.CrcMatches();
    if (s.headerSound) {
      // The length comes from the header and not from the file size, so the missing part of a
      // truncated file is found at fault.
      s.length = static_cast<int64_t>(h.SegmentLength());
      s.lengthKnown = true;
    }
  }
  FindHeaders();
  return true;
}

// The headers that are missing or fail their CRC, recomputed together:
// the lengths they give tell where each segment's blocks lie.
void FaultRepair::FindHeaders() {
  std::vector<int64_t> lost;
  for (int64_t j = 0; j < n_; ++j)
    if (!segs_[static_cast<size_t>(j)].headerSound) lost.push_back(j);
  // Each lost header needs a row of its own. With too few rows the lengths stay unknown, and
  // AtFault then counts those segments as lost everywhere.
  if (lost.empty() || lost.size() > rows_.size()) return;
  std::vector<IndexHeader> headers(lost.size());
  std::vector<uint8_t*> outs(lost.size());
  for (size_t t = 0; t < lost.size(); ++t) outs[t] = headers[t].bytes;
  auto sound = [&]() {
    return std::all_of(headers.begin(), headers.end(), [&](const IndexHeader& h) {
      return h.CrcMatches() && h.SegmentLength() >= kIndexHeaderSize &&
             h.SegmentLength() <= static_cast<uint64_t>(reader_.bodyLength());
    });
  };
  std::vector<int> rows(rows_.begin(), rows_.begin() + static_cast<long>(lost.size()));
  bool ok = DecodeWith(lost, rows, 0, kIndexHeaderSize, outs.data()) == Result::Done && sound();
  // When the first try gives no sound headers, row 0 is left out and the next row steps in, if
  // there is one to spare: two lost headers with rows 0, 1 and 2 try 0 and 1, then 1 and 2.
  if (!ok && rows_[0] == 0 && rows_.size() > lost.size()) {
    rows.assign(rows_.begin() + 1, rows_.begin() + 1 + static_cast<long>(lost.size()));
    ok = DecodeWith(lost, rows, 0, kIndexHeaderSize, outs.data()) == Result::Done && sound();
  }
  if (!ok) return;
  for (size_t t = 0; t < lost.size(); ++t) {
    Segment& s = segs_[static_cast<size_t>(lost[t])];
    s.length = static_cast<int64_t>(headers[t].SegmentLength());
    // headerSound stays false: the length is known now, but the header on disk is still bad and
    // AtFault must go on reporting it.
    s.lengthKnown = true;
  }
}

// Where segment s's blocks lie: every frame after the header, as far as
// the frames read sensibly; the rest is one block at fault.
void FaultRepair::WalkBlocks(Segment& s) {
  s.walked = true;
  const auto frame = static_cast<int64_t>(compress_ ? kCompressedFrameSize : kCrcFrameSize);
  File& f = files_[static_cast<size_t>(&s - segs_.data())];
  for (int64_t pos = kIndexHeaderSize; pos < s.length;) {
    int64_t payload = std::min<int64_t>(kMaxBlockData, s.length - pos - frame);
    if (compress_) {
      uint8_t b[kCompressedFrameSize];
      payload = -1;
      if (f.ReadAt(b, sizeof b, pos) == static_cast<int64_t>(sizeof b)) {
        const CompressedFrame c = CompressedFrame::Load(b);
        payload = c.storedLength < c.rawLength ? c.storedLength : c.rawLength;
        if (c.rawLength == 0 || c.rawLength > kMaxBlockData) payload = -1;
      }
    }
    if (payload <= 0 || pos + frame + payload > s.length) {
      // Without a sensible frame the next block can't be located, so everything up to the
      // segment's end becomes one block, bad without a check.
      s.blocks.push_back({pos, s.length, 2});
      return;
    }
    // Verdict 0 means not checked yet; BlockSound turns it into 1 for sound or 2 for bad.
    s.blocks.push_back({pos, pos + frame + payload, 0});
    pos += frame + payload;
  }
}

// Reads and checks the block on first use and keeps the verdict, so later ranges over it cost no
// read. A short read or a failed allocation counts as bad too.
bool FaultRepair::BlockSound(Segment& s, Block& b) {
  if (b.verdict == 0) {
    File& f = files_[static_cast<size_t>(&s - segs_.data())];
    const size_t len = static_cast<size_t>(b.end - b.start);
    const size_t frame = compress_ ? kCompressedFrameSize : kCrcFrameSize;
    AlignedBuffer buf(len);
    bool sound = buf.data() && f.ReadAt(buf.data(), len, b.start) == static_cast<int64_t>(len);
    if (sound) {
      const uint32_t crc = compress_ ? CompressedFrame::Load(buf.data()).blockCrc : LoadLE32(buf.data());
      sound = Crc32(buf.data() + frame, len - frame) == crc;
    }
    b.verdict = sound ? 1 : 2;
  }
  return b.verdict == 1;
}

// Tells whether segment j is unfit as a source for the range. A bad block counts as soon as it
// overlaps the range, even if the damaged bytes lie outside it, since a CRC doesn't tell where the
// damage is.
bool FaultRepair::AtFault(int64_t j, int64_t offset, int64_t len) {
  Segment& s = segs_[static_cast<size_t>(j)];
  if (!s.present || !s.lengthKnown) return true;
  if (offset < static_cast<int64_t>(kIndexHeaderSize) && !s.headerSound) return true;
  const int64_t end = std::min(offset + len, s.length);
  // Bytes past the segment's end are taken as zeros and can't be wrong; a range within the header
  // was settled above.
  if (end <= static_cast<int64_t>(kIndexHeaderSize) || offset >= s.length) return false;
  if (!s.walked) WalkBlocks(s);
  for (Block& b : s.blocks) {
    if (b.end <= offset || b.start >= end) continue;
    if (!BlockSound(s, b)) return true;
  }
  return false;
}

// Solves for the lost segments over one range. The source buffers hold the surviving segments by
// number, then the rows as listed in rows; this order must match the one the decoder was set up
// with. outs goes with lost by position.
FaultRepair::Result FaultRepair::DecodeWith(const std::vector<int64_t>& lost, const std::vector<int>& rows,
                                            int64_t offset, size_t len, uint8_t* const* outs) {
  ErasureDecoder decoder;
  if (!decoder.Init(k_, n_, lost, rows)) return Result::NotRecovered;
  const size_t sources = decoder.sourceCount();
  const size_t chunk = std::min(len, kRepairChunk);
  std::vector<AlignedBuffer> in(sources);
  std::vector<const uint8_t*> ptrs(sources);
  for (size_t t = 0; t < sources; ++t) {
    if (!in[t].Allocate(chunk)) return Result::ReadFailed;
    ptrs[t] = in[t].data();
  }
  std::vector<uint8_t*> out(lost.size());
  for (size_t done = 0; done < len; done += chunk) {
    // The last piece may be shorter: 150000 bytes go as 65536, 65536 and 18928.
    const size_t c = std::min(chunk, len - done);
    const int64_t at = offset + static_cast<int64_t>(done);
    size_t t = 0;
    for (int64_t j = 0; j < n_; ++j) {
      if (std::find(lost.begin(), lost.end(), j) != lost.end()) continue;
      const Segment& s = segs_[static_cast<size_t>(j)];
      uint8_t* buf = in[t++].data();
      // Bytes past a segment's own length are zeros in every row.
      const size_t want =
          at >= s.length ? 0 : static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(c), s.length - at));
      const int64_t got = want ? files_[static_cast<size_t>(j)].ReadAt(buf, want, at) : 0;
      if (got != static_cast<int64_t>(want)) {
        failedName_ = s.name;
        return Result::ReadFailed;
      }
      std::memset(buf + want, 0, c - want);
    }
    for (int row : rows) {
      const auto r = static_cast<size_t>(std::find(rows_.begin(), rows_.end(), row) - rows_.begin());
      if (!reader_.Read(r, in[t++].data(), c, at, failedName_)) return Result::ReadFailed;
    }
    for (size_t l = 0; l < lost.size(); ++l) out[l] = outs[l] + done;
    decoder.Decode(c, ptrs.data(), out.data());
  }
  return Result::Done;
}

// Recovers the target's range into out and has check judge it. The target counts as lost whatever
// its state, so its own file is never a source. lastLost_ stays filled after a failure too, and
// out may then hold refused bytes.
FaultRepair::Result FaultRepair::Decode(int64_t target, int64_t offset, size_t len, uint8_t* out,
                                        const std::function<bool(const uint8_t*)>& check) {
  std::vector<int64_t>& lost = lastLost_;
  lost.clear();
  for (int64_t j = 0; j < n_; ++j)
    if (j == target || AtFault(j, offset, static_cast<int64_t>(len))) lost.push_back(j);
  if (lost.size() > rows_.size()) return Result::TooManyFaults;
  std::vector<AlignedBuffer> scratch(lost.size());
  std::vector<uint8_t*> outs(lost.size());
  for (size_t t = 0; t < lost.size(); ++t) {
    if (lost[t] == target) {
      outs[t] = out;
      continue;
    }
    if (!scratch[t].Allocate(len)) return Result::ReadFailed;
    outs[t] = scratch[t].data();
  }
  // A row whose bytes fail their CRC here is left out while others remain.
  std::vector<int> spare(rows_.begin(), rows_.end());
  // Each round takes as many rows from the front of spare as there are lost segments, and drops
  // one when it fails: one lost segment with rows 0, 1 and 2 can try 0, then 1, then 2.
  while (spare.size() >= lost.size()) {
    std::vector<int> rows(spare.begin(), spare.begin() + static_cast<long>(lost.size()));
    const Result r = DecodeWith(lost, rows, offset, len, outs.data());
    if (r == Result::Done && check(out)) return Result::Done;
    if (r != Result::Done && r != Result::ReadFailed) return r;
    // The parity segment first: it carries no CRCs of its own.
    const auto culprit = r == Result::Done ? spare.begin() : std::find_if(spare.begin(), spare.end(), [&](int row) {
      return failedName_ == (row == 0 ? SegmentName(base_, n_) : RecoverySegmentName(base_, n_, row));
    });
    // The unreadable file is not a row, so changing rows wouldn't help.
    if (culprit == spare.end()) return r;
    spare.erase(culprit);
  }
  return Result::NotRecovered;
}

namespace {

std::string SegmentList(const std::string& basePath, const std::vector<int64_t>& lost) {
  std::string text;
  for (int64_t j : lost) text += "\n" + SegmentName(basePath, j);
  return text;
}

}  // namespace

// Done is the one result that returns true. With more than one segment lost it also tells the
// user, since the others were decoded into scratch memory and their files are still damaged.
bool ShowFaultResult(const RecoveryScope& scope, const std::string& basePath, const FaultRepair& repair,
                     FaultRepair::Result r) {
  switch (r) {
    case FaultRepair::Result::Done:
      if (repair.lastLost().size() > 1)
        scope.ui.MessageBox("NOTICE:\n\nRecovered through the recovery segments, at the same place in file segments:" +
                                SegmentList(basePath, repair.lastLost()),
                            Buttons::Ok, Icon::Information);
      return true;
    case FaultRepair::Result::TooManyFaults: {
      const size_t rows = repair.usableRows();
      scope.ShowError("ERROR:\n\n" + std::to_string(repair.lastLost().size()) +
                      " segments are damaged at the same place, only " + std::to_string(rows) +
                      (rows == 1 ? " recovery segment" : " recovery segments") +
                      ": RAID data reconstruction can not be completed." + SegmentList(basePath, repair.lastLost()));
      return false;
    }
    case FaultRepair::Result::ReadFailed:
      scope.ShowError(RepairSegmentReadFailed(repair.failedName(), GetSystemErrorText()));
      return false;
    case FaultRepair::Result::NotRecovered: break;
  }
  scope.ShowError(std::string(kRaidMultipleErrors) + SegmentList(basePath, repair.lastLost()));
  return false;
}

// Checks the rebuilt segment in out block by block and rewrites the bad ones; from must be the
// start of a block. One FaultRepair serves the whole walk, so its verdicts on the other segments
// are reused.
bool RepairRecreatedBlocks(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t seg, File& out,
                           int64_t from, int64_t length, bool compress) {
  FaultRepair repair;
  if (!repair.Open(basePath, n, compress)) {
    scope.ShowError(kRaidMultipleErrors);
    return false;
  }
  const auto x = static_cast<size_t>(BlockXorLength(compress));
  const size_t v = compress ? kCompressedFrameSize : kCrcFrameSize;
  AlignedBuffer a(x);
  if (!a.data()) {
    scope.ShowError(RepairSegmentWriteFailed(out.path(), ENOMEM));
    return false;
  }
  int64_t payload = 0;
  bool packed = false;
  // Besides judging the block this sets payload, which the write and the step to the next block
  // rely on. Decode uses it as its check too, so payload belongs to the block last judged.
  auto sound = [&](const uint8_t* block) {
    return RecoveredBlockSound(block, x, from, length, compress, payload, packed);
  };
  while (from < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(x), length - from));
    const int64_t got = out.ReadAt(a.data(), want, from);
    if (got != static_cast<int64_t>(want)) {
      scope.ShowError(RepairSegmentReadFailed(out.path(), GetSystemErrorText()));
      return false;
    }
    // Near the segment's end less than x is left, and bytes of the block before must not remain in
    // the buffer.
    std::memset(a.data() + want, 0, x - want);
    if (!sound(a.data())) {
      if (!ShowFaultResult(scope, basePath, repair, repair.Decode(seg, from, x, a.data(), sound))) return false;
      // The frame and payload alone are written back: the rest of the x bytes belongs to the next
      // block or lies past the end.
      if (!out.WriteAt(a.data(), v + static_cast<size_t>(payload), from)) {
        scope.ShowError(RepairSegmentWriteFailed(out.path(), errno));
        return false;
      }
    }
    from += static_cast<int64_t>(v) + payload;
  }
  return true;
}

}  // namespace tess
