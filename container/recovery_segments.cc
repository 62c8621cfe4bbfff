/*
 * Seals a finished recovery row with a trailer, and later uses it to tell which set the file
 * belongs to and whether its bytes are intact. The body is followed by a table with one CRC per
 * granule, then by a footer that holds the table's CRC and its own. Reading goes the other way:
 * the footer is tested first, then the table it vouches for, and only then the body against the
 * table. RecoveryRowFile::Open does the first two steps and must succeed before the row is read.
 */
#include "container/recovery_segments.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "container/recovery_code.h"
#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "platform/cpus.h"
#include "platform/file_util.h"

namespace tess {
namespace {

// Footer: magic[16], k, row, N, bodyLength (u64), fileDigest[16],
// header0Crc, tableCrc, reserved, footerCrc (of the 68 bytes before it).
void StoreFooter(uint8_t f[kRecoveryFooterSize], const RecoveryIdentity& id, uint32_t tableCrc) {
  std::memset(f, 0, kRecoveryFooterSize);
  std::memcpy(f, kRecoveryMagic, 16);
  StoreLE32(f + 16, id.k);
  StoreLE32(f + 20, id.row);
  StoreLE32(f + 24, id.dataSegments);
  StoreLE64(f + 28, id.bodyLength);
  std::memcpy(f + 36, id.fileDigest, 16);
  StoreLE32(f + 52, id.header0Crc);
  StoreLE32(f + 56, tableCrc);
  // Stored last because it covers all the fields before it, including bytes 60 to 67, which stay
  // zero from the memset.
  StoreLE32(f + 68, Crc32(f, 68));
}

bool LoadFooter(const uint8_t f[kRecoveryFooterSize], RecoveryIdentity& id, uint32_t& tableCrc) {
  if (std::memcmp(f, kRecoveryMagic, 16) != 0 || LoadLE32(f + 68) != Crc32(f, 68)) return false;
  id.k = LoadLE32(f + 16);
  id.row = LoadLE32(f + 20);
  id.dataSegments = LoadLE32(f + 24);
  id.bodyLength = LoadLE64(f + 28);
  std::memcpy(id.fileDigest, f + 36, 16);
  id.header0Crc = LoadLE32(f + 52);
  tableCrc = LoadLE32(f + 56);
  // Row 0 is refused, as it is the plain parity segment. The 2^48 limit keeps the file size
  // computed from bodyLength far from overflow. On failure here id has already been overwritten.
  return id.k >= 2 && id.k <= 16 && id.row >= 1 && id.row < id.k && id.bodyLength > 0 &&
         id.bodyLength <= (uint64_t{1} << 48);
}

// Rounds up, so a body one byte longer than a granule has two CRCs.
size_t Granules(uint64_t body) { return static_cast<size_t>((body + kRecoveryGranule - 1) / kRecoveryGranule); }

bool ReadFooterOf(File& f, RecoveryIdentity& id, uint32_t& tableCrc) {
  const int64_t size = f.Size();
  uint8_t footer[kRecoveryFooterSize];
  if (size < static_cast<int64_t>(kRecoveryFooterSize) ||
      f.ReadAt(footer, sizeof footer, size - static_cast<int64_t>(kRecoveryFooterSize)) !=
          static_cast<int64_t>(sizeof footer))
    return false;
  if (!LoadFooter(footer, id, tableCrc)) return false;
  // Body, table and footer must account for the whole file, so a valid footer behind a body with
  // bytes missing or added is refused.
  return static_cast<uint64_t>(size) == id.bodyLength + 4 * Granules(id.bodyLength) + kRecoveryFooterSize;
}

}  // namespace

std::string RecoverySegmentName(const std::string& basePath, int64_t dataSegments, int row) {
  return SegmentName(basePath, dataSegments + row);
}

bool AppendRecoveryTrailer(File& file, const RecoveryIdentity& id) {
  const size_t granules = Granules(id.bodyLength);
  std::vector<uint8_t> table(granules * 4);
  // The granules are shared out among the CPUs: this runs once the split
  // has ended, with nothing else left to do.
  std::atomic<size_t> next{0};
  std::atomic<int> err{0};
  auto work = [&] {
    AlignedBuffer buf(kRecoveryGranule);
    if (!buf.data()) {
      err = ENOMEM;
      return;
    }
    // next++ gives each granule to one worker, so the table entries written below never overlap
    // and need no lock. An error in one worker stops the others after their current granule.
    for (size_t g; err == 0 && (g = next++) < granules;) {
      const int64_t off = static_cast<int64_t>(g * kRecoveryGranule);
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(kRecoveryGranule, id.bodyLength - static_cast<uint64_t>(off)));
      Result<int64_t> got = file.ReadAtShared(buf.data(), n, off);
      if (!got.ok() || got.value != static_cast<int64_t>(n)) {
        err = got.ok() ? EIO : got.status.err();
        return;
      }
      StoreLE32(table.data() + 4 * g, Crc32(buf.data(), n));
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so counting starts at 1 and a single granule starts no thread.
  for (int t = 1; t < std::min<int64_t>(UsableCpus(), static_cast<int64_t>(granules)); ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (err != 0) {
    errno = err;
    return false;
  }
  uint8_t footer[kRecoveryFooterSize];
  StoreFooter(footer, id, Crc32(table.data(), table.size()));
  const auto at = static_cast<int64_t>(id.bodyLength);
  // The footer follows the table, so a write that fails between them leaves no footer for
  // ReadFooterOf to accept.
  return file.WriteAt(table.data(), table.size(), at).ok() &&
         file.WriteAt(footer, sizeof footer, at + static_cast<int64_t>(table.size())).ok();
}

bool ReadRecoveryIdentity(const std::string& name, RecoveryIdentity& id) {
  File f = File::OpenRead(name, AccessHint::RandomAccess);
  uint32_t tableCrc = 0;
  return f.IsOpen() && ReadFooterOf(f, id, tableCrc);
}

bool FindRecoveryIdentity(const std::string& basePath, RecoveryIdentity& id) {
  // Rows exist only while N + K <= 256, and row r of N data segments is
  // segment N + r: the highest numbers a set with rows can have, searched
  // from the top.
  for (int64_t s = kCodeSymbols - 1; s >= 3; --s) {
    const std::string name = SegmentName(basePath, s);
    // The footer must agree with the number in the name, so a row under another number is passed
    // over. With N = 10 and k = 3 the rows are segments 11 and 12, and 12 is met first.
    if (FileExists(name) && ReadRecoveryIdentity(name, id) && int64_t{id.dataSegments} + id.row == s) return true;
  }
  return false;
}

bool RecoveryRowFile::Open(const std::string& name, const RecoveryIdentity& expected, bool checkHeader0) {
  ok_ = false;
  name_ = name;
  file_ = File::OpenRead(name, AccessHint::RandomAccess);
  uint32_t tableCrc = 0;
  if (!file_.IsOpen() || !ReadFooterOf(file_, id_, tableCrc)) return false;
  // A row of another set would decode to wrong bytes, so the identities must agree; header0Crc
  // counts only when the caller asks.
  if (id_.k != expected.k || id_.row != expected.row || id_.dataSegments != expected.dataSegments ||
      id_.bodyLength != expected.bodyLength || std::memcmp(id_.fileDigest, expected.fileDigest, 16) != 0 ||
      (checkHeader0 && id_.header0Crc != expected.header0Crc))
    return false;
  const size_t granules = Granules(id_.bodyLength);
  std::vector<uint8_t> table(granules * 4);
  if (file_.ReadAt(table.data(), table.size(), static_cast<int64_t>(id_.bodyLength)) !=
          static_cast<int64_t>(table.size()) ||
      Crc32(table.data(), table.size()) != tableCrc)
    return false;
  crcs_.resize(granules);
  for (size_t g = 0; g < granules; ++g) crcs_[g] = LoadLE32(table.data() + 4 * g);
  checked_.assign(granules, 0);
  ok_ = true;
  return true;
}

bool RecoveryRowFile::GranuleSound(size_t g) {
  if (checked_[g] == 0) {
    const int64_t off = static_cast<int64_t>(g * kRecoveryGranule);
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kRecoveryGranule, id_.bodyLength - static_cast<uint64_t>(off)));
    AlignedBuffer buf(n);
    // 1 means sound and 2 bad. A failed read or allocation also counts as bad, and the answer is
    // kept until the next Open.
    checked_[g] =
        buf.data() && file_.ReadAt(buf.data(), n, off) == static_cast<int64_t>(n) && Crc32(buf.data(), n) == crcs_[g]
            ? 1
            : 2;
  }
  return checked_[g] == 1;
}

bool RecoveryRowFile::ReadChecked(uint8_t* buf, size_t n, int64_t offset) const {
  if (!ok_) return false;
  const auto body = static_cast<int64_t>(id_.bodyLength);
  // Past its body the row counts as zeros, so such a range succeeds without a read.
  if (offset >= body || n == 0) {
    std::memset(buf, 0, n);
    return true;
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), body - offset));
  const Result<int64_t> got = file_.ReadAtShared(buf, want, offset);
  if (!got.ok() || got.value != static_cast<int64_t>(want)) return false;
  std::memset(buf + want, 0, n - want);
  // Granules wholly in the bytes read are checked there, so each byte is
  // read once; one cut by the range is read whole on its own.
  const auto first = static_cast<size_t>(offset);
  for (size_t g = first / kRecoveryGranule; g <= (first + want - 1) / kRecoveryGranule; ++g) {
    const size_t start = g * kRecoveryGranule;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kRecoveryGranule, id_.bodyLength - start));
    // A range one granule long that starts halfway into granule 0 holds neither granule 0 nor 1
    // whole, so both are read again in full. When a check fails buf already holds the unproven
    // bytes, and the caller must not use them.
    if (start >= first && start + len <= first + want) {
      if (Crc32(buf + (start - first), len) != crcs_[g]) return false;
    } else {
      AlignedBuffer whole(len);
      const Result<int64_t> r =
          whole.data() ? file_.ReadAtShared(whole.data(), len, static_cast<int64_t>(start)) : Result<int64_t>();
      if (!whole.data() || !r.ok() || r.value != static_cast<int64_t>(len) || Crc32(whole.data(), len) != crcs_[g])
        return false;
    }
  }
  return true;
}

bool RecoveryRowFile::CheckWhole() {
  if (!ok_) return false;
  for (size_t g = 0; g < crcs_.size(); ++g)
    if (!GranuleSound(g)) return false;
  return true;
}

}  // namespace tess
