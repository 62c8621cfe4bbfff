#include "media/asf_copier.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>

#include "media/asf_format.h"
#include "media/asf_packet.h"

namespace tess {

using namespace asf;

namespace {

constexpr size_t kMaxHeader = 10485760;
constexpr size_t kMaxPacket = 1 << 20;
constexpr size_t kChunkBytes = 4 << 20;
// How far before the start (in send time) the search for its I-picture
// begins at first, and at most; how far decoding order may run ahead of
// presentation order.
constexpr int64_t kScanLeadMs = 2000;
constexpr int64_t kMaxScanLeadMs = 4 * 3600 * 1000;
constexpr int64_t kDecodeOrderSlackMs = 1000;
// Bytes of a picture's media object looked at for its picture header.
constexpr size_t kPictureProbe = 4096;
constexpr int kPictureProbePackets = 16;

bool ParseHeaderExtension(const uint8_t* b, size_t at, size_t size, AsfLayout& out) {
  if (size < 46) return false;
  const uint64_t dataSize = LE32(b + at + 42);
  if (dataSize > size - 46) return false;
  size_t off = at + 46;
  const size_t end = off + size_t(dataSize);
  while (off < end) {
    if (end - off < 24) return false;
    const uint64_t objSize = LE64(b + off + 16);
    if (objSize < 24 || objSize > end - off) return false;
    if (IsGuid(b + off, kExtendedStreamPropertiesGuid)) {
      if (objSize < 88) return false;
      out.extendedStreams.push_back(off);
    }
    off += size_t(objSize);
  }
  return true;
}

}  // namespace

bool ParseAsfLayout(const uint8_t* b, size_t size, int64_t fileSize, AsfLayout& out) {
  out = AsfLayout();
  if (size < 30 || !IsGuid(b, kHeaderGuid)) return false;
  const uint64_t headerSize = LE64(b + 16);
  if (headerSize < 30 || headerSize > kMaxHeader || headerSize + kDataObjectHeaderSize > size) return false;
  out.headerSize = size_t(headerSize);
  bool haveFileProperties = false;
  size_t off = 30;
  while (off < out.headerSize) {
    if (out.headerSize - off < 24) return false;
    const uint8_t* obj = b + off;
    const uint64_t objSize = LE64(obj + 16);
    if (objSize < 24 || objSize > out.headerSize - off) return false;
    const size_t n = size_t(objSize);
    if (IsGuid(obj, kFilePropertiesGuid)) {
      if (n < kFilePropertiesSize || haveFileProperties) return false;
      haveFileProperties = true;
      out.fileProperties = off;
    } else if (IsGuid(obj, kStreamPropertiesGuid)) {
      if (n < 78 || uint64_t(LE32(obj + 64)) + LE32(obj + 68) > n - 78) return false;
      const int number = LE16(obj + 72) & 0x7F;
      if (number == 0) return false;
      out.streams.push_back(number);
      if (out.videoStream == 0 && IsGuid(obj + 24, kVideoStreamGuid)) out.videoStream = number;
    } else if (IsGuid(obj, kHeaderExtensionGuid)) {
      if (!ParseHeaderExtension(b, off, n, out)) return false;
    } else if (IsGuid(obj, kMarkerGuid) || IsGuid(obj, kScriptCommandGuid)) {
      out.dropped.push_back({off, n});
    }
    off += n;
  }
  if (!haveFileProperties) return false;
  const uint8_t* fp = b + out.fileProperties;
  const uint32_t minPacket = LE32(fp + kFpMinPacket), maxPacket = LE32(fp + kFpMaxPacket);
  if (minPacket != maxPacket || minPacket < 16 || minPacket > kMaxPacket) return false;
  out.packetSize = minPacket;
  const uint64_t preroll = LE64(fp + kFpPreroll);
  if (preroll > 0xFFFFFFFFu) return false;
  out.preroll = uint32_t(preroll);
  out.playDuration = LE64(fp + kFpPlayDuration);

  const uint8_t* data = b + out.headerSize;
  if (!IsGuid(data, kDataGuid)) return false;
  const int64_t first = int64_t(out.headerSize + kDataObjectHeaderSize);
  if (fileSize < first) return false;
  int64_t count = (fileSize - first) / out.packetSize;
  // A recording still being written may give 0 for the size and count.
  const uint64_t dataSize = LE64(data + 16);
  if (dataSize) {
    if (dataSize < kDataObjectHeaderSize) return false;
    count = int64_t(std::min<uint64_t>(uint64_t(count), (dataSize - kDataObjectHeaderSize) / out.packetSize));
  }
  const uint64_t declared = LE64(data + 40);
  if (declared) count = int64_t(std::min<uint64_t>(uint64_t(count), declared));
  out.packetCount = count;
  return true;
}

CAsfRangeCopier::~CAsfRangeCopier() {
  if (initialized_ && !closed_) {
    out_.Close();
    DeleteFile(target_);
  }
}

int32_t CAsfRangeCopier::Fail(int32_t code) {
  out_.Close();
  DeleteFile(target_);
  complete_ = false;
  return code;
}

namespace {

// The header object and the data object header of a file.
int32_t ReadLayout(File& f, std::vector<uint8_t>& bytes, AsfLayout& layout) {
  const int64_t fileSize = f.Size();
  if (fileSize < 0) return CAsfRangeCopier::FromErrno(errno);
  uint8_t head[30];
  const int64_t got = f.ReadAt(head, sizeof head, 0);
  if (got < 0) return CAsfRangeCopier::FromErrno(errno);
  if (got < int64_t(sizeof head) || !IsGuid(head, kHeaderGuid)) return CAsfRangeCopier::kDamaged;
  const uint64_t headerSize = LE64(head + 16);
  if (headerSize < 30 || headerSize > kMaxHeader) return CAsfRangeCopier::kDamaged;
  try {
    bytes.resize(size_t(headerSize) + kDataObjectHeaderSize);
  } catch (const std::bad_alloc&) {
    return CAsfRangeCopier::kOutOfMemory;
  }
  const int64_t n = f.ReadAt(bytes.data(), bytes.size(), 0);
  if (n < 0) return CAsfRangeCopier::FromErrno(errno);
  if (!ParseAsfLayout(bytes.data(), size_t(n), fileSize, layout)) return CAsfRangeCopier::kDamaged;
  return CAsfRangeCopier::kOk;
}

// Packets read in chunks from the data object. The chunk after the one
// handed out is read ahead on a helper thread, so that reading the source
// overlaps writing the segment (both are copies through the page cache).
class PacketReader {
 public:
  PacketReader(File& f, const AsfLayout& l) : f_(f), l_(l) {}
  ~PacketReader() {
    if (ahead_.valid()) ahead_.wait();
  }
  bool Init() {
    try {
      per_ = std::max<size_t>(1, kChunkBytes / l_.packetSize);
      for (auto& b : buf_) b.resize(per_ * l_.packetSize);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // Makes the chunk starting at packet first current; the number of whole
  // packets it holds, or -1 (errno set).
  int64_t Load(int64_t first) {
    Result r;
    const int other = 1 - cur_;
    if (ahead_.valid() && aheadFirst_ == first) {
      r = ahead_.get();
      cur_ = other;
    } else {
      if (ahead_.valid()) ahead_.wait();
      r = Read(buf_[cur_].data(), first);
    }
    first_ = first;
    if (r.packets > 0 && first + r.packets < l_.packetCount) {
      aheadFirst_ = first + r.packets;
      uint8_t* into = buf_[1 - cur_].data();
      const int64_t next = aheadFirst_;
      ahead_ = std::async(std::launch::async, [this, into, next] { return Read(into, next); });
    }
    errno = r.err;
    return r.packets;
  }
  uint8_t* Packet(int64_t i) { return data() + size_t(i - first_) * l_.packetSize; }
  uint8_t* data() { return buf_[cur_].data(); }

 private:
  struct Result {
    int64_t packets = 0;
    int err = 0;
  };
  Result Read(uint8_t* into, int64_t first) {
    Result r;
    const int64_t want = std::min<int64_t>(int64_t(per_), l_.packetCount - first);
    if (want <= 0) return r;
    const int64_t got = f_.ReadAt(into, size_t(want) * l_.packetSize,
                                  int64_t(l_.headerSize + kDataObjectHeaderSize) + first * int64_t(l_.packetSize));
    if (got < 0) {
      r.packets = -1;
      r.err = errno;
    } else {
      r.packets = got / l_.packetSize;
    }
    return r;
  }

  File& f_;
  const AsfLayout& l_;
  size_t per_ = 1;
  std::vector<uint8_t> buf_[2];
  int cur_ = 0;
  int64_t first_ = 0;
  int64_t aheadFirst_ = -1;
  std::future<Result> ahead_;  // after the buffers: it ends before they go
};

// One packet read by number, outside the chunks.
int32_t ReadOnePacket(File& f, const AsfLayout& l, int64_t i, std::vector<uint8_t>& buf, Packet& pk) {
  buf.resize(l.packetSize);
  const int64_t got =
      f.ReadAt(buf.data(), l.packetSize, int64_t(l.headerSize + kDataObjectHeaderSize) + i * int64_t(l.packetSize));
  if (got < 0) return CAsfRangeCopier::FromErrno(errno);
  if (got < int64_t(l.packetSize) || !ParsePacket(buf.data(), l.packetSize, pk)) return CAsfRangeCopier::kDamaged;
  return CAsfRangeCopier::kOk;
}

struct KeyEntry {
  uint32_t time;  // presentation time in the segment, ms
  uint32_t object;
  int64_t packet;
  int64_t lastPacket;
};

// The segment begins with this picture's GOP. An open GOP's first
// B-pictures refer to a picture that is not in the segment: the broken_link
// flag of its GOP header tells decoders to drop them. The header is looked
// for before the picture header, within the bytes held.
void MarkBrokenLink(uint8_t* d, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    if (d[i + 3] == 0x00) return;  // the picture header: no GOP header before it
    if (d[i + 3] != 0xB8) continue;
    if (i + 8 > n) return;
    // After 25 bits of time code: closed_gop, then broken_link.
    if ((d[i + 7] & 0x40) == 0) d[i + 7] |= 0x20;
    return;
  }
}

}  // namespace

int32_t CAsfRangeCopier::Initialize(const std::string& target, const std::string& profileSource) {
  if (initialized_) return kFailed;
  File profile = File::OpenRead(profileSource, AccessHint::Normal);
  if (!profile.IsOpen()) return FromErrno(errno);
  std::vector<uint8_t> bytes;
  const int32_t r = ReadLayout(profile, bytes, profile_);
  if (r < 0) return r;
  if (profile_.videoStream == 0) return kFailed;
  out_ = File::Create(target, AccessHint::Sequential);
  if (!out_.IsOpen()) return FromErrno(errno);
  target_ = target;
  initialized_ = true;
  return kOk;
}

int32_t CAsfRangeCopier::AppendEx(const std::string& source, int64_t start, int64_t stop) {
  if (!initialized_ || appended_) return kFailed;
  appended_ = true;
  if (start < 0 || stop <= start) return Fail(kFailed);
  File src = File::OpenRead(source, AccessHint::Sequential);
  if (!src.IsOpen()) return Fail(FromErrno(errno));
  const int32_t r = Copy(src, start, stop);
  if (r < 0) return Fail(r);
  complete_ = true;
  return kOk;
}

bool CAsfRangeCopier::IsIPicture(File& source, const AsfLayout& l, int64_t packet, size_t payload) {
  // The picture header may follow a sequence header and a GOP header and
  // so lie in a later fragment of the same media object.
  std::vector<uint8_t> bytes, buf;
  Packet pk;
  uint8_t stream = 0;
  uint32_t object = 0, next = 0;
  for (int k = 0; k < kPictureProbePackets && packet + k < l.packetCount; ++k) {
    if (ReadOnePacket(source, l, packet + k, buf, pk) < 0) return false;
    for (size_t j = k == 0 ? payload : 0; j < pk.payloads.size(); ++j) {
      const Payload& pl = pk.payloads[j];
      if (bytes.empty() && k == 0 && j == payload) {
        stream = pl.stream;
        object = pl.objectNumber;
      } else if (pl.stream != stream) {
        continue;
      } else if (pl.objectNumber != object || pl.objectOffset != next) {
        return PictureCodingType(bytes.data(), bytes.size()) == 1;
      }
      bytes.insert(bytes.end(), buf.begin() + long(pl.dataAt), buf.begin() + long(pl.dataAt + pl.dataSize));
      next = pl.objectOffset + uint32_t(pl.dataSize);
      const int type = PictureCodingType(bytes.data(), bytes.size());
      if (type >= 0) return type == 1;
      if (bytes.size() >= kPictureProbe || (pl.objectSize && next >= pl.objectSize)) return false;
    }
  }
  return false;
}

int32_t CAsfRangeCopier::Copy(File& src, int64_t start, int64_t stop) {
  std::vector<uint8_t> header;
  AsfLayout l;
  int32_t r = ReadLayout(src, header, l);
  if (r < 0) return r;
  if (l.packetSize != profile_.packetSize || l.streams != profile_.streams || l.videoStream != profile_.videoStream)
    return kFailed;
  if (l.packetCount == 0) return kDamaged;
  const int64_t sourceEndMs = int64_t(l.playDuration / 10000);
  const int64_t startPres = start / 10000 + l.preroll;
  const int64_t stopPres = stop / 10000 + l.preroll;
  const bool toEnd = stopPres >= sourceEndMs;
  const size_t P = l.packetSize;

  // The scan for the start begins a little before the packet sent when
  // the start is due (send times grow with the packets). It began early
  // enough when the first picture it meets is presented well before the
  // start: pictures come in decoding order, which strays from presentation
  // order by a few pictures only. Otherwise it begins further back.
  std::vector<uint8_t> one;
  Packet pk;
  PacketReader reader(src, l);
  if (!reader.Init()) return kOutOfMemory;
  int64_t keyPacket = -1;
  size_t keyPayload = 0;
  uint32_t keyTime = 0;
  for (int64_t lead = kScanLeadMs;; lead *= 4) {
    int64_t lo = 0, hi = l.packetCount;
    const int64_t target = startPres - int64_t(l.preroll) - lead;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if ((r = ReadOnePacket(src, l, mid, one, pk)) < 0) return r;
      if (int64_t(pk.sendTime) < target)
        lo = mid + 1;
      else
        hi = mid;
    }
    const int64_t from = std::max<int64_t>(0, lo - 1);
    int64_t firstPicture = -1;
    keyPacket = -1;
    bool pastStop = false;
    for (int64_t i = from; i < l.packetCount && keyPacket < 0 && !pastStop;) {
      if (cancel_) return kCancelled;
      const int64_t n = reader.Load(i);
      if (n < 0) return FromErrno(errno);
      if (n == 0) return kDamaged;
      for (int64_t k = i; k < i + n && keyPacket < 0 && !pastStop; ++k) {
        if (!ParsePacket(reader.Packet(k), P, pk)) return kDamaged;
        for (size_t j = 0; j < pk.payloads.size(); ++j) {
          const Payload& pl = pk.payloads[j];
          if (pl.stream != l.videoStream || pl.compressed || pl.objectOffset != 0 || !pl.hasTime) continue;
          if (firstPicture < 0) firstPicture = pl.presentationTime;
          if (int64_t(pl.presentationTime) < startPres) continue;
          // No I-picture further on is presented before this one.
          if (!toEnd && int64_t(pl.presentationTime) >= stopPres) {
            pastStop = true;
            break;
          }
          if (!IsIPicture(src, l, k, j)) continue;
          keyPacket = k;
          keyPayload = j;
          keyTime = pl.presentationTime;
          break;
        }
      }
      i += n;
    }
    const bool earlyEnough = from == 0 || (firstPicture >= 0 && firstPicture + kDecodeOrderSlackMs < startPres);
    if (earlyEnough || lead > kMaxScanLeadMs) break;
  }
  if (keyPacket < 0) return kNoKeyFrame;
  const uint32_t shift = keyTime >= l.preroll ? keyTime - l.preroll : 0;

  // The new header: the source's objects less those whose times would lie.
  std::vector<uint8_t> out;
  out.insert(out.end(), header.begin(), header.begin() + 30);
  size_t off = 30;
  uint32_t objects = 0;
  for (const AsfLayout::Object& d : l.dropped) {
    out.insert(out.end(), header.begin() + long(off), header.begin() + long(d.at));
    off = d.at + d.size;
  }
  out.insert(out.end(), header.begin() + long(off), header.begin() + long(l.headerSize + kDataObjectHeaderSize));
  const size_t newHeaderSize = out.size() - kDataObjectHeaderSize;
  objects = LE32(header.data() + 24);
  objects = objects > l.dropped.size() ? objects - uint32_t(l.dropped.size()) : 0;
  WriteLE(out.data() + 16, newHeaderSize, 8);
  WriteLE(out.data() + 24, objects, 4);
  AsfLayout nl;
  if (!ParseAsfLayout(out.data(), out.size(), INT64_MAX / 2, nl)) return kDamaged;
  if (!out_.Write(out.data(), out.size())) return FromErrno(errno);

  std::vector<KeyEntry> keys;
  std::array<int64_t, 128> openObject;
  openObject.fill(-1);
  std::vector<bool> keep;
  std::vector<uint8_t> rebuilt(P);
  int64_t written = 0;
  uint32_t firstSend = 0, lastSend = 0, lastDuration = 0, maxTime = l.preroll;
  int64_t endTime = -1;  // presentation time (source) of the next segment's keyframe
  bool done = false;
  for (int64_t i = keyPacket; i < l.packetCount && !done;) {
    if (cancel_) return kCancelled;
    const int64_t n = reader.Load(i);
    if (n < 0) return FromErrno(errno);
    if (n == 0) return kDamaged;
    uint8_t* cursor = reader.data();
    for (int64_t k = i; k < i + n && !done; ++k) {
      uint8_t* p = reader.Packet(k);
      if (!ParsePacket(p, P, pk)) return kDamaged;
      keep.assign(pk.payloads.size(), true);
      bool dropSome = false;
      for (size_t j = 0; j < pk.payloads.size(); ++j) {
        const Payload& pl = pk.payloads[j];
        if (k == keyPacket && j < keyPayload) {
          keep[j] = false;
          dropSome = true;
          continue;
        }
        const bool afterKey = k > keyPacket || j > keyPayload;
        if (!toEnd && afterKey && pl.stream == l.videoStream && !pl.compressed && pl.objectOffset == 0 && pl.hasTime &&
            int64_t(pl.presentationTime) >= stopPres && IsIPicture(src, l, k, j)) {
          // The next segment starts here: this packet keeps what lies before.
          endTime = pl.presentationTime;
          for (size_t m = j; m < keep.size(); ++m) keep[m] = false;
          dropSome = true;
          done = true;
          break;
        }
        // A fragment of an object whose start is not in the segment, or
        // anything presented before the segment's start, cannot play.
        if (pl.hasTime && pl.presentationTime < shift) keep[j] = false;
        if (!pl.compressed) {
          if (pl.objectOffset == 0)
            openObject[pl.stream] = keep[j] ? int64_t(pl.objectNumber) : -1;
          else if (openObject[pl.stream] != int64_t(pl.objectNumber))
            keep[j] = false;
        }
        if (!keep[j]) dropSome = true;
      }
      if (k == keyPacket) {
        const Payload& key = pk.payloads[keyPayload];
        MarkBrokenLink(p + key.dataAt, key.dataSize);
      }
      const bool anyKept = std::find(keep.begin(), keep.end(), true) != keep.end();
      if (!anyKept) continue;
      if (dropSome) {
        if (!RebuildPacket(p, pk, keep, rebuilt.data(), P)) return kDamaged;
        std::memcpy(p, rebuilt.data(), P);
        if (!ParsePacket(p, P, pk)) return kDamaged;
      }
      // Rebase the times.
      if (written == 0) firstSend = pk.sendTime;
      lastSend = pk.sendTime >= firstSend ? pk.sendTime - firstSend : 0;
      lastDuration = pk.duration;
      WriteLE(p + pk.sendTimeAt, lastSend, 4);
      for (const Payload& pl : pk.payloads) {
        if (!pl.hasTime) continue;
        const uint32_t t = pl.presentationTime - shift;
        WriteLE(p + pl.timeAt, t, pl.timeWidth);
        maxTime = std::max(maxTime, t);
        if (pl.stream != l.videoStream || pl.compressed) continue;
        if (pl.objectOffset == 0) {
          const int type = PictureCodingType(p + pl.dataAt, pl.dataSize);
          if (type == 1 || (type < 0 && pl.keyFrame)) keys.push_back({t, pl.objectNumber, written, written});
        } else if (!keys.empty() && keys.back().object == pl.objectNumber) {
          keys.back().lastPacket = written;
        }
      }
      if (cursor != p) std::memmove(cursor, p, P);
      cursor += P;
      ++written;
      copiedMs_ = int64_t(maxTime) - int64_t(l.preroll);
    }
    const size_t bytes = size_t(cursor - reader.data());
    if (bytes && !out_.Write(reader.data(), bytes)) return FromErrno(errno);
    i += n;
  }
  if (written == 0) return kNoKeyFrame;

  // The simple index: for each second of presentation time, the packet
  // where the last keyframe at or before it begins.
  uint64_t playMs;
  if (endTime >= 0)
    playMs = std::max<uint64_t>(uint64_t(endTime) - shift, maxTime);
  else
    playMs = std::max<uint64_t>(sourceEndMs > int64_t(shift) ? uint64_t(sourceEndMs) - shift : 0, maxTime);
  const uint64_t entries = playMs / 1000 + 1;
  std::vector<uint8_t> index(56 + size_t(entries) * 6);
  std::memcpy(index.data(), kSimpleIndexGuid, 16);
  WriteLE(index.data() + 16, index.size(), 8);
  std::memcpy(index.data() + 24, out.data() + nl.fileProperties + 24, 16);
  WriteLE(index.data() + 40, 10000000, 8);
  uint32_t maxCount = 1;
  for (const KeyEntry& e : keys) maxCount = std::max<uint32_t>(maxCount, uint32_t(e.lastPacket - e.packet + 1));
  WriteLE(index.data() + 48, maxCount, 4);
  WriteLE(index.data() + 52, entries, 4);
  size_t kk = 0;
  for (uint64_t e = 0; e < entries; ++e) {
    while (kk + 1 < keys.size() && keys[kk + 1].time <= e * 1000) ++kk;
    const KeyEntry k = keys.empty() ? KeyEntry{0, 0, 0, 0} : keys[kk];
    WriteLE(index.data() + 56 + e * 6, uint64_t(k.packet), 4);
    WriteLE(index.data() + 60 + e * 6, uint64_t(std::min<int64_t>(k.lastPacket - k.packet + 1, 0xFFFF)), 2);
  }
  if (!out_.Write(index.data(), index.size())) return FromErrno(errno);

  // The header fields that depend on the range.
  const uint64_t fileSize = out.size() + uint64_t(written) * P + index.size();
  uint8_t* fp = out.data() + nl.fileProperties;
  WriteLE(fp + kFpFileSize, fileSize, 8);
  WriteLE(fp + kFpPacketCount, uint64_t(written), 8);
  WriteLE(fp + kFpPlayDuration, playMs * 10000, 8);
  WriteLE(fp + kFpSendDuration, (uint64_t(lastSend) + lastDuration) * 10000, 8);
  WriteLE(fp + kFpFlags, (LE32(fp + kFpFlags) & ~kFlagBroadcast) | kFlagSeekable, 4);
  // Start and end times of the streams: 0 says they are not given.
  for (size_t at : nl.extendedStreams) std::memset(out.data() + at + 24, 0, 16);
  uint8_t* data = out.data() + newHeaderSize;
  WriteLE(data + 16, kDataObjectHeaderSize + uint64_t(written) * P, 8);
  WriteLE(data + 40, uint64_t(written), 8);
  if (!out_.WriteAt(out.data(), out.size(), 0)) return FromErrno(errno);
  return kOk;
}

int32_t CAsfRangeCopier::GetCurrentLength(uint32_t* seconds) const {
  if (!seconds) return kFailed;
  const int64_t ms = copiedMs_.load();
  *seconds = uint32_t(std::max<int64_t>(0, ms) / 1000);
  return kOk;
}

int32_t CAsfRangeCopier::Cancel() {
  cancel_ = true;
  return kOk;
}

int32_t CAsfRangeCopier::Close() {
  if (!initialized_) return kFailed;
  if (!complete_) return kOk;  // nothing was made; the target is already gone
  if (!out_.Close()) {
    const int err = errno;
    complete_ = false;
    DeleteFile(target_);
    return FromErrno(err);
  }
  closed_ = true;
  return kOk;
}

}  // namespace tess
