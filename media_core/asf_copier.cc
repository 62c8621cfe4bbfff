#include "media_core/asf_copier.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>

#include "media_core/asf_format.h"
#include "media_core/asf_packet.h"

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
constexpr int64_t kMaxScanLeadMs = int64_t(4) * 3600 * 1000;
constexpr int64_t kDecodeOrderSlackMs = 1000;
// Bytes of a picture's media object looked at for its picture header.
constexpr size_t kPictureProbe = 4096;
constexpr int kPictureProbePackets = 16;
// Damaged packets in a row passed over when looking for a send time.
constexpr int64_t kDamagedRun = 64;
// How far before the last packet's send time the look for the last
// presentation time goes.
constexpr uint32_t kTailMs = 3000;
constexpr int kTailPackets = 4096;
// A header that gives more than this past the last presentation time is
// wrong about the end.
constexpr int64_t kCutOffSlackMs = 1000;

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
  out.runs.assign(1, {0, first});
  return true;
}

int32_t AsfErrorNumber(AsfStatus s) {
  switch (s.error) {
    case AsfError::kNone: return 0;
    case AsfError::kCancelled: return int32_t(0x80004004);
    case AsfError::kFailed: return int32_t(0x80004005);
    case AsfError::kOutOfMemory: return int32_t(0x8007000E);
    case AsfError::kDamaged: return int32_t(0x80070570);
    case AsfError::kNoKeyFrame: return int32_t(0x80040200);
    case AsfError::kSystem: break;
  }
  return int32_t(0x80070000u | (unsigned(s.sysErr) & 0xFFFFu));
}

CAsfRangeCopier::~CAsfRangeCopier() {
  if (initialized_ && !closed_) {
    out_.Close();
    DeleteFile(target_);
  }
}

AsfStatus CAsfRangeCopier::TargetFailed(int err) {
  systemFile_ = target_;
  return AsfStatus::System(err);
}

AsfStatus CAsfRangeCopier::Fail(AsfStatus status) {
  out_.Close();
  DeleteFile(target_);
  complete_ = false;
  return status;
}

namespace {

// The header object and the data object header of a file.
AsfStatus ReadLayout(File& f, std::vector<uint8_t>& bytes, AsfLayout& layout) {
  const int64_t fileSize = f.Size();
  if (fileSize < 0) return AsfStatus::System(errno);
  uint8_t head[30];
  const int64_t got = f.ReadAt(head, sizeof head, 0);
  if (got < 0) return AsfStatus::System(errno);
  if (got < int64_t(sizeof head) || !IsGuid(head, kHeaderGuid)) return AsfError::kDamaged;
  const uint64_t headerSize = LE64(head + 16);
  if (headerSize < 30 || headerSize > kMaxHeader) return AsfError::kDamaged;
  try {
    bytes.resize(size_t(headerSize) + kDataObjectHeaderSize);
  } catch (const std::bad_alloc&) {
    return AsfError::kOutOfMemory;
  }
  const int64_t n = f.ReadAt(bytes.data(), bytes.size(), 0);
  if (n < 0) return AsfStatus::System(errno);
  if (!ParseAsfLayout(bytes.data(), size_t(n), fileSize, layout)) return AsfError::kDamaged;
  return {};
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
    const int64_t want = std::min<int64_t>(int64_t(per_), PacketsInStep(l_, first));
    if (want <= 0) return r;
    r.packets = ReadPacketsAt(f_, l_, first, want, into);
    if (r.packets < 0) r.err = errno;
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
AsfStatus ReadOnePacket(File& f, const AsfLayout& l, int64_t i, std::vector<uint8_t>& buf, Packet& pk) {
  buf.resize(l.packetSize);
  const int64_t got = ReadPacketsAt(f, l, i, 1, buf.data());
  if (got < 0) return AsfStatus::System(errno);
  if (got < 1 || !PlausiblePacket(buf.data(), l, pk)) return AsfError::kDamaged;
  return {};
}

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

// The first fragment of a picture with its presentation time: where a
// range may start or end.
bool StartsPicture(const Payload& pl, int videoStream) {
  return pl.stream == videoStream && !pl.compressed && pl.objectOffset == 0 && pl.hasTime;
}

// An I-picture whose media object is all there: a range starts and ends
// only at one, since a segment that begins with a picture cut short holds
// nothing a decoder can show.
bool IsIPicture(File& source, const AsfLayout& l, int64_t packet, size_t payload) {
  // The picture header may follow a sequence header and a GOP header and
  // so lie in a later fragment of the same media object.
  std::vector<uint8_t> bytes, buf;
  Packet pk;
  uint8_t stream = 0;
  uint32_t object = 0, next = 0, size = 0;
  int type = -1;
  int64_t limit = kPictureProbePackets;
  for (int64_t k = 0; k < limit && packet + k < l.packetCount; ++k) {
    if (!ReadOnePacket(source, l, packet + k, buf, pk).ok()) return false;
    for (size_t j = k == 0 ? payload : 0; j < pk.payloads.size(); ++j) {
      const Payload& pl = pk.payloads[j];
      if (k == 0 && j == payload) {
        stream = pl.stream;
        object = pl.objectNumber;
        size = pl.objectSize;
        limit += int64_t(size / l.packetSize) + 1;
      } else if (pl.stream != stream) {
        continue;
      } else if (pl.objectNumber != object || pl.objectOffset != next) {
        // The object ends here: short of its size, it is not whole.
        return type == 1 && size == 0;
      }
      next = pl.objectOffset + uint32_t(pl.dataSize);
      if (type < 0) {
        bytes.insert(bytes.end(), buf.begin() + long(pl.dataAt), buf.begin() + long(pl.dataAt + pl.dataSize));
        type = PictureCodingType(bytes.data(), bytes.size());
        if (type > 1 || type == 0 || (type < 0 && bytes.size() >= kPictureProbe)) return false;
      }
      if (size && next >= size) return type == 1;
    }
  }
  return false;
}

// The range in the source's presentation times (ms, preroll included).
struct RangeTimes {
  int64_t start = 0, stop = 0;
  bool toEnd = false;  // the stop lies at or after the source's end
};

// The I-picture a range starts with.
struct KeyStart {
  int64_t packet = -1;
  size_t payload = 0;
  uint32_t time = 0;
};

// What one scan for the start found.
struct StartScan {
  KeyStart key;
  int64_t firstPicture = -1;  // presentation time of the first picture met
};

enum class ScanStep { kGoOn, kFound, kPastStop };

// The first packet sent at or after target (ms, preroll excluded): send
// times grow with the packets.
AsfStatus FirstPacketSentFrom(File& src, const AsfLayout& l, int64_t target, int64_t& packet) {
  std::vector<uint8_t> one;
  Packet pk;
  int64_t lo = 0, hi = l.packetCount;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    // A damaged packet is passed over: the next one that parses decides.
    int64_t at = mid;
    AsfStatus st = AsfError::kDamaged;
    for (; at < hi && at < mid + kDamagedRun && st.error == AsfError::kDamaged; ++at)
      st = ReadOnePacket(src, l, at, one, pk);
    --at;
    if (st.error == AsfError::kDamaged) {
      hi = mid;
      continue;
    }
    if (!st.ok()) return st;
    if (int64_t(pk.sendTime) < target)
      lo = at + 1;
    else
      hi = mid;
  }
  packet = lo;
  return {};
}

// Looks through the payloads of packet k for the range's I-picture.
ScanStep ScanPacket(File& src, const AsfLayout& l, const RangeTimes& t, int64_t k, const Packet& pk, StartScan& s) {
  for (size_t j = 0; j < pk.payloads.size(); ++j) {
    const Payload& pl = pk.payloads[j];
    if (!StartsPicture(pl, l.videoStream)) continue;
    if (s.firstPicture < 0) s.firstPicture = pl.presentationTime;
    if (int64_t(pl.presentationTime) < t.start) continue;
    // No I-picture further on is presented before this one.
    if (!t.toEnd && int64_t(pl.presentationTime) >= t.stop) return ScanStep::kPastStop;
    if (!IsIPicture(src, l, k, j)) continue;
    s.key = {k, j, pl.presentationTime};
    return ScanStep::kFound;
  }
  return ScanStep::kGoOn;
}

// Scans the packets from packet from on until the range's I-picture, or
// a picture presented at or after the stop.
AsfStatus ScanFrom(File& src, const AsfLayout& l, PacketReader& reader, const RangeTimes& t, int64_t from,
                   const std::atomic<bool>& cancel, StartScan& s) {
  s = StartScan();
  Packet pk;
  for (int64_t i = from; i < l.packetCount;) {
    if (cancel) return AsfError::kCancelled;
    const int64_t n = reader.Load(i);
    if (n < 0) return AsfStatus::System(errno);
    if (n == 0) return AsfError::kDamaged;
    for (int64_t k = i; k < i + n; ++k) {
      if (!PlausiblePacket(reader.Packet(k), l, pk)) continue;  // the copy drops it
      if (ScanPacket(src, l, t, k, pk, s) != ScanStep::kGoOn) return {};
    }
    i += n;
  }
  return {};
}

// The scan for the start begins a little before the packet sent when the
// start is due. It began early enough when the first picture it meets is
// presented well before the start: pictures come in decoding order, which
// strays from presentation order by a few pictures only. Otherwise it
// begins further back.
AsfStatus FindStart(File& src, const AsfLayout& l, PacketReader& reader, const RangeTimes& t,
                    const std::atomic<bool>& cancel, KeyStart& key) {
  StartScan s;
  for (int64_t lead = kScanLeadMs;; lead *= 4) {
    int64_t lo = 0;
    if (AsfStatus st = FirstPacketSentFrom(src, l, t.start - int64_t(l.preroll) - lead, lo); !st.ok()) return st;
    const int64_t from = std::max<int64_t>(0, lo - 1);
    if (AsfStatus st = ScanFrom(src, l, reader, t, from, cancel, s); !st.ok()) return st;
    const bool earlyEnough = from == 0 || (s.firstPicture >= 0 && s.firstPicture + kDecodeOrderSlackMs < t.start);
    if (earlyEnough || lead > kMaxScanLeadMs) break;
  }
  if (s.key.packet < 0) return AsfError::kNoKeyFrame;
  key = s.key;
  return {};
}

// The recording's first range starts at its first whole I-picture: the
// packets before it that held pictures, or could not be read, are lost
// with them (a damaged first I-picture). One drop of those packets, or
// none when they held no picture or bytes out of step before the I-picture
// are the damage already named.
std::vector<AsfDrop> LeadDrop(File& src, const AsfLayout& l, const KeyStart& key) {
  for (const AsfDrop& d : l.drops)
    if (d.before <= key.packet) return {};
  std::vector<uint8_t> buf;
  Packet pk;
  for (int64_t k = 0; k < key.packet; ++k) {
    const AsfStatus st = ReadOnePacket(src, l, k, buf, pk);
    if (st.error == AsfError::kSystem) return {};  // the copy meets it again
    bool lost = !st.ok();
    for (size_t j = 0; j < pk.payloads.size() && !lost; ++j) lost = StartsPicture(pk.payloads[j], l.videoStream);
    if (lost) return {{key.packet, PacketOffset(l, 0), int64_t(l.packetSize) * key.packet, key.packet, 0}};
  }
  return {};
}

// A later range starts at the first whole I-picture at or after its start:
// damage between the first picture presented from the start on and that
// I-picture (a damaged I-picture passed over) loses the pictures between.
// The drops of that damage: the packets that could not be read and the
// bytes out of step.
AsfStatus StartDrops(File& src, const AsfLayout& l, const RangeTimes& t, const KeyStart& key,
                     std::vector<AsfDrop>& out) {
  out.clear();
  int64_t from = 0;
  if (AsfStatus st = FirstPacketSentFrom(src, l, t.start - int64_t(l.preroll) - kScanLeadMs, from); !st.ok()) return st;
  std::vector<uint8_t> buf;
  Packet pk;
  int64_t late = -1;  // the first packet with a picture presented from the start on
  uint32_t send = 0;
  for (int64_t k = std::max<int64_t>(0, from - 1); k < key.packet; ++k) {
    const AsfStatus st = ReadOnePacket(src, l, k, buf, pk);
    if (st.error == AsfError::kSystem) return st;
    if (!st.ok()) {
      if (late >= 0) out.push_back({k, PacketOffset(l, k), int64_t(l.packetSize), 1, send});
      continue;
    }
    send = pk.sendTime;
    for (size_t j = 0; j < pk.payloads.size() && late < 0; ++j)
      if (StartsPicture(pk.payloads[j], l.videoStream) && int64_t(pk.payloads[j].presentationTime) >= t.start) late = k;
  }
  for (const AsfDrop& d : l.drops)
    if (late >= 0 && d.before > late && d.before <= key.packet) out.push_back(d);
  return {};
}

// The packets of a range, from its I-picture up to the next segment's, with
// what cannot play dropped and the times rebased, written to out.
class PacketCopy {
 public:
  PacketCopy(File& src, const AsfLayout& l, const RangeTimes& t, const KeyStart& key, const std::atomic<bool>& cancel,
             std::atomic<int64_t>& copiedMs)
      : src_(src), l_(l), t_(t), key_(key), cancel_(cancel), copiedMs_(copiedMs), rebuilt_(l.packetSize) {
    shift_ = key.time >= l.preroll ? key.time - l.preroll : 0;
    maxTime_ = l.preroll;
    openObject_.fill(-1);
  }

  AsfStatus Run(PacketReader& reader, File& out);
  bool writeFailed() const { return writeFailed_; }

  uint32_t shift() const { return shift_; }
  int64_t written() const { return written_; }
  const std::vector<AsfKeyEntry>& keys() const { return keys_; }
  const std::vector<AsfDrop>& drops() const { return drops_; }
  int64_t lastPacket() const { return lastPacket_; }
  uint32_t lastSend() const { return lastSend_; }
  uint32_t lastDuration() const { return lastDuration_; }
  uint32_t maxTime() const { return maxTime_; }
  int64_t endTime() const { return endTime_; }

 private:
  bool Take(int64_t k, uint8_t* p, bool& kept);
  bool ChoosePayloads(int64_t k);
  void FollowPicture(int64_t k, const Payload& pl, bool kept);
  void NamePictureLost(int64_t k);
  void Rebase(uint8_t* p);

  File& src_;
  const AsfLayout& l_;
  const RangeTimes t_;
  const KeyStart key_;
  const std::atomic<bool>& cancel_;
  std::atomic<int64_t>& copiedMs_;
  uint32_t shift_ = 0;  // subtracted from every presentation time
  Packet pk_;
  std::vector<bool> keep_;
  std::vector<uint8_t> rebuilt_;
  std::array<int64_t, 128> openObject_;  // per stream: the object being copied, -1 none
  // The video object being copied: where its next fragment begins, and its
  // size (0 unknown). A picture whose fragments do not meet is lost.
  uint32_t pictureNext_ = 0, pictureSize_ = 0;
  bool pictureOpen_ = false;
  int64_t lostAt_ = -1;  // the last packet named for a lost picture
  std::vector<AsfKeyEntry> keys_;
  std::vector<AsfDrop> drops_;  // damaged packets met
  int64_t lastPacket_ = -1;     // the last packet looked at
  uint32_t lastSeenSend_ = 0;
  bool writeFailed_ = false;  // the failure was the write to the target
  int64_t written_ = 0;
  uint32_t firstSend_ = 0, lastSend_ = 0, lastDuration_ = 0, maxTime_ = 0;
  int64_t endTime_ = -1;  // presentation time (source) of the next segment's keyframe
  bool done_ = false;
};

AsfStatus PacketCopy::Run(PacketReader& reader, File& out) {
  const size_t P = l_.packetSize;
  for (int64_t i = key_.packet; i < l_.packetCount && !done_;) {
    if (cancel_) return AsfError::kCancelled;
    const int64_t n = reader.Load(i);
    if (n < 0) return AsfStatus::System(errno);
    if (n == 0) return AsfError::kDamaged;
    uint8_t* cursor = reader.data();
    for (int64_t k = i; k < i + n && !done_; ++k) {
      uint8_t* p = reader.Packet(k);
      bool kept = false;
      lastPacket_ = k;
      if (!Take(k, p, kept)) {
        // Dropped, as decoders drop it; the objects it held a part of
        // cannot be whole after it.
        drops_.push_back({k, PacketOffset(l_, k), int64_t(P), 1, lastSeenSend_});
        openObject_.fill(-1);
        pictureOpen_ = false;
        continue;
      }
      lastSeenSend_ = pk_.sendTime;
      if (!kept) continue;
      if (cursor != p) std::memmove(cursor, p, P);
      cursor += P;
      ++written_;
      copiedMs_ = int64_t(maxTime_) - int64_t(l_.preroll);
    }
    const size_t bytes = size_t(cursor - reader.data());
    if (bytes && !out.Write(reader.data(), bytes)) {
      writeFailed_ = true;
      return AsfStatus::System(errno);
    }
    i += n;
  }
  if (written_ == 0) return AsfError::kNoKeyFrame;
  // The file ends inside the last picture copied (a cut-off source).
  if (!done_ && pictureOpen_ && pictureSize_ && pictureNext_ < pictureSize_) NamePictureLost(lastPacket_);
  return {};
}

// A picture of packet k that the copy cannot keep whole: named as a drop
// of that packet, once.
void PacketCopy::NamePictureLost(int64_t k) {
  pictureOpen_ = false;
  if (lostAt_ == k) return;
  lostAt_ = k;
  drops_.push_back({k, PacketOffset(l_, k), 0, 1, lastSeenSend_});
}

// Follows the fragments of the video object being copied through payload pl
// of packet k (kept: the copy keeps it). Damaged payload headers that make a
// picture's fragments miss one another lose the picture.
void PacketCopy::FollowPicture(int64_t k, const Payload& pl, bool kept) {
  if (pl.stream != l_.videoStream || pl.compressed) return;
  if (pl.objectOffset == 0) {
    if (pictureOpen_ && pictureSize_ && pictureNext_ < pictureSize_) NamePictureLost(k);
    pictureOpen_ = kept;
    pictureSize_ = pl.objectSize;
  } else if (pictureOpen_ && (!kept || pl.objectOffset != pictureNext_)) {
    NamePictureLost(k);
    return;
  }
  pictureNext_ = pl.objectOffset + uint32_t(pl.dataSize);
}

// Packet k at p as the range keeps it, in place; kept is false when
// nothing of it stays. False when it is damaged.
bool PacketCopy::Take(int64_t k, uint8_t* p, bool& kept) {
  const size_t P = l_.packetSize;
  if (!PlausiblePacket(p, l_, pk_)) return false;
  const bool dropSome = ChoosePayloads(k);
  if (k == key_.packet) {
    const Payload& key = pk_.payloads[key_.payload];
    MarkBrokenLink(p + key.dataAt, key.dataSize);
  }
  kept = std::find(keep_.begin(), keep_.end(), true) != keep_.end();
  if (!kept) return true;
  if (dropSome) {
    if (!RebuildPacket(p, pk_, keep_, rebuilt_.data(), P)) return false;
    std::memcpy(p, rebuilt_.data(), P);
    if (!ParsePacket(p, P, pk_)) return false;
  }
  Rebase(p);
  return true;
}

// Sets keep_ for the payloads of packet k (parsed in pk_); true when some
// are dropped. The next segment's I-picture ends the copy.
bool PacketCopy::ChoosePayloads(int64_t k) {
  keep_.assign(pk_.payloads.size(), true);
  bool dropSome = false;
  for (size_t j = 0; j < pk_.payloads.size(); ++j) {
    const Payload& pl = pk_.payloads[j];
    if (k == key_.packet && j < key_.payload) {
      keep_[j] = false;
      dropSome = true;
      continue;
    }
    const bool afterKey = k > key_.packet || j > key_.payload;
    if (!t_.toEnd && afterKey && StartsPicture(pl, l_.videoStream) && int64_t(pl.presentationTime) >= t_.stop &&
        IsIPicture(src_, l_, k, j)) {
      // The next segment starts here: this packet keeps what lies before.
      endTime_ = pl.presentationTime;
      for (size_t m = j; m < keep_.size(); ++m) keep_[m] = false;
      done_ = true;
      return true;
    }
    // A fragment of an object whose start is not in the segment, or
    // anything presented before the segment's start, cannot play.
    if (pl.hasTime && pl.presentationTime < shift_) keep_[j] = false;
    if (!pl.compressed) {
      if (pl.objectOffset == 0)
        openObject_[pl.stream] = keep_[j] ? int64_t(pl.objectNumber) : -1;
      else if (openObject_[pl.stream] != int64_t(pl.objectNumber))
        keep_[j] = false;
    }
    FollowPicture(k, pl, keep_[j]);
    if (!keep_[j]) dropSome = true;
  }
  return dropSome;
}

// Send and presentation times start again at 0 (plus the preroll); the
// I-pictures are noted for the index.
void PacketCopy::Rebase(uint8_t* p) {
  if (written_ == 0) firstSend_ = pk_.sendTime;
  lastSend_ = pk_.sendTime >= firstSend_ ? pk_.sendTime - firstSend_ : 0;
  lastDuration_ = pk_.duration;
  WriteLE(p + pk_.sendTimeAt, lastSend_, 4);
  for (const Payload& pl : pk_.payloads) {
    if (!pl.hasTime) continue;
    const uint32_t t = pl.presentationTime - shift_;
    WriteLE(p + pl.timeAt, t, pl.timeWidth);
    maxTime_ = std::max(maxTime_, t);
    if (pl.stream != l_.videoStream || pl.compressed) continue;
    if (pl.objectOffset == 0) {
      const int type = PictureCodingType(p + pl.dataAt, pl.dataSize);
      if (type == 1 || (type < 0 && pl.keyFrame)) keys_.push_back({t, pl.objectNumber, written_, written_});
    } else if (!keys_.empty() && keys_.back().object == pl.objectNumber) {
      keys_.back().lastPacket = written_;
    }
  }
}

// How long the range plays, ms: up to the next segment's I-picture, or to
// the source's end.
uint64_t RangePlayMs(const PacketCopy& c, int64_t sourceEndMs) {
  const uint32_t shift = c.shift();
  if (c.endTime() >= 0) return std::max<uint64_t>(uint64_t(c.endTime()) - shift, c.maxTime());
  return std::max<uint64_t>(sourceEndMs > int64_t(shift) ? uint64_t(sourceEndMs) - shift : 0, c.maxTime());
}

// The header fields that depend on the range; nl is the layout of header.
void PatchRangeHeader(std::vector<uint8_t>& header, const AsfLayout& nl, const PacketCopy& c, uint64_t playMs,
                      size_t indexSize) {
  const uint64_t P = nl.packetSize;
  const uint64_t written = uint64_t(c.written());
  const uint64_t fileSize = header.size() + written * P + indexSize;
  uint8_t* fp = header.data() + nl.fileProperties;
  WriteLE(fp + kFpFileSize, fileSize, 8);
  WriteLE(fp + kFpPacketCount, written, 8);
  WriteLE(fp + kFpPlayDuration, playMs * 10000, 8);
  WriteLE(fp + kFpSendDuration, (uint64_t(c.lastSend()) + c.lastDuration()) * 10000, 8);
  WriteLE(fp + kFpFlags, (LE32(fp + kFpFlags) & ~kFlagBroadcast) | kFlagSeekable, 4);
  // Start and end times of the streams: 0 says they are not given.
  for (size_t at : nl.extendedStreams) std::memset(header.data() + at + 24, 0, 16);
  uint8_t* data = header.data() + nl.headerSize;
  WriteLE(data + 16, kDataObjectHeaderSize + written * P, 8);
  WriteLE(data + 40, written, 8);
}

// The last presentation time (ms) of the packets sent in the last kTailMs
// of the data, 0 when none parses.
AsfStatus LastPresentationMs(File& src, const AsfLayout& l, int64_t& endMs) {
  endMs = 0;
  std::vector<uint8_t> one;
  Packet pk;
  int64_t lastSend = -1;
  for (int64_t i = l.packetCount - 1, n = 0; i >= 0 && n < kTailPackets; --i, ++n) {
    const AsfStatus st = ReadOnePacket(src, l, i, one, pk);
    if (st.error == AsfError::kDamaged) continue;
    if (!st.ok()) return st;
    if (lastSend < 0) lastSend = pk.sendTime;
    if (int64_t(pk.sendTime) + kTailMs < lastSend) break;
    for (const Payload& pl : pk.payloads)
      if (pl.hasTime) endMs = std::max<int64_t>(endMs, pl.presentationTime);
  }
  return {};
}

// What a source holds: its layout with the runs of its packets, the last
// presentation time of the packets, and the end a copy goes by (ms,
// preroll included): the header's play duration, unless that runs past the
// packets.
struct SourceFacts {
  int64_t lastMs = 0, endMs = 0;
  bool cutOff = false;
};
AsfStatus ReadSource(File& f, std::vector<uint8_t>& header, AsfLayout& l, SourceFacts& s) {
  if (AsfStatus st = ReadLayout(f, header, l); !st.ok()) return st;
  if (AsfStatus st = FindPacketRuns(f, l); !st.ok()) return st;
  if (AsfStatus st = LastPresentationMs(f, l, s.lastMs); !st.ok()) return st;
  s.endMs = int64_t(l.playDuration / 10000);
  s.cutOff = l.packetCount > 0 && s.lastMs > 0 && s.endMs > s.lastMs + kCutOffSlackMs;
  if (s.cutOff) s.endMs = s.lastMs;
  return {};
}

// The I-pictures after the key that start in packets [from, to]: the
// presentation time of the last, -1 when none.
AsfStatus LastKeyIn(File& src, const AsfLayout& l, PacketReader& reader, const KeyStart& key, int64_t from, int64_t to,
                    const std::atomic<bool>& cancel, int64_t& last) {
  last = -1;
  Packet pk;
  for (int64_t i = from; i <= to;) {
    if (cancel) return AsfError::kCancelled;
    const int64_t n = reader.Load(i);
    if (n < 0) return AsfStatus::System(errno);
    if (n == 0) return AsfError::kDamaged;
    for (int64_t k = i; k < i + n && k <= to; ++k) {
      if (!PlausiblePacket(reader.Packet(k), l, pk)) continue;
      for (size_t j = 0; j < pk.payloads.size(); ++j) {
        const Payload& pl = pk.payloads[j];
        if ((k == key.packet && j <= key.payload) || !StartsPicture(pl, l.videoStream)) continue;
        if (pl.presentationTime > key.time && IsIPicture(src, l, k, j)) last = pl.presentationTime;
      }
    }
    i += n;
  }
  return {};
}

// With a byte limit, the range stops at the last I-picture after the key
// up to whose packet the packets, with the header and the index, fit (a
// bound: the packets the copy drops make it smaller). When none does, the
// range is the key's group alone. limited: the stop moved.
AsfStatus FitStop(File& src, const AsfLayout& l, PacketReader& reader, const KeyStart& key, int64_t bytesBesides,
                  int64_t limit, int64_t sourceEndMs, const std::atomic<bool>& cancel, RangeTimes& t, bool& limited) {
  limited = false;
  const int64_t P = l.packetSize;
  const int64_t shift = key.time >= l.preroll ? key.time - l.preroll : 0;
  const int64_t planEnd = t.toEnd ? sourceEndMs : t.stop;
  // Audio presented past the end picture may add an index entry: the
  // segment's size is checked after it is written.
  const int64_t room = limit - bytesBesides - SimpleIndexBytes(planEnd - shift);
  // The packet the next range's I-picture may start in, at most.
  const int64_t lastFit = key.packet + (room > 0 ? room / P : 0) - 1;
  if (lastFit >= l.packetCount - 1) return {};
  int64_t best = -1;
  for (int64_t lead = 256;; lead *= 4) {
    const int64_t from = std::max(key.packet, lastFit - lead);
    if (AsfStatus st = LastKeyIn(src, l, reader, key, from, lastFit, cancel, best); !st.ok()) return st;
    if (best >= 0 || from == key.packet) break;
  }
  if (best < 0) best = int64_t(key.time) + 1;  // ends at the next I-picture
  if (t.toEnd || best < t.stop) {
    t.stop = best;
    t.toEnd = false;
    limited = true;
  }
  return {};
}

// What was dropped in a range: out (the packets before the first range's
// I-picture), the bytes out of step after its first packet (the range
// before ends with that one) up to its last, and the damaged packets the
// copy met.
std::vector<AsfDrop> RangeDrops(const AsfLayout& l, int64_t keyPacket, bool fromStart, const PacketCopy& copy,
                                std::vector<AsfDrop> out) {
  for (const AsfDrop& d : l.drops)
    if ((fromStart || d.before > keyPacket) && d.before <= copy.lastPacket()) out.push_back(d);
  out.insert(out.end(), copy.drops().begin(), copy.drops().end());
  std::sort(out.begin(), out.end(), [](const AsfDrop& a, const AsfDrop& b) { return a.offset < b.offset; });
  return out;
}

}  // namespace

std::vector<uint8_t> BuildRangeHeader(const uint8_t* header, const AsfLayout& l) {
  std::vector<uint8_t> out(header, header + 30);
  size_t off = 30;
  for (const AsfLayout::Object& d : l.dropped) {
    out.insert(out.end(), header + off, header + d.at);
    off = d.at + d.size;
  }
  out.insert(out.end(), header + off, header + l.headerSize + kDataObjectHeaderSize);
  const size_t newHeaderSize = out.size() - kDataObjectHeaderSize;
  uint32_t objects = LE32(header + 24);
  objects = objects > l.dropped.size() ? objects - uint32_t(l.dropped.size()) : 0;
  WriteLE(out.data() + 16, newHeaderSize, 8);
  WriteLE(out.data() + 24, objects, 4);
  return out;
}

std::vector<uint8_t> BuildSimpleIndex(const std::vector<AsfKeyEntry>& keys, uint64_t playMs, const uint8_t* fileId) {
  const uint64_t entries = playMs / 1000 + 1;
  std::vector<uint8_t> index(56 + size_t(entries) * 6);
  std::memcpy(index.data(), kSimpleIndexGuid, 16);
  WriteLE(index.data() + 16, index.size(), 8);
  std::memcpy(index.data() + 24, fileId, 16);
  WriteLE(index.data() + 40, 10000000, 8);
  uint32_t maxCount = 1;
  for (const AsfKeyEntry& e : keys) maxCount = std::max<uint32_t>(maxCount, uint32_t(e.lastPacket - e.packet + 1));
  WriteLE(index.data() + 48, maxCount, 4);
  WriteLE(index.data() + 52, entries, 4);
  size_t kk = 0;
  for (uint64_t e = 0; e < entries; ++e) {
    while (kk + 1 < keys.size() && keys[kk + 1].time <= e * 1000) ++kk;
    const AsfKeyEntry k = keys.empty() ? AsfKeyEntry{0, 0, 0, 0} : keys[kk];
    WriteLE(index.data() + 56 + e * 6, uint64_t(k.packet), 4);
    WriteLE(index.data() + 60 + e * 6, uint64_t(std::min<int64_t>(k.lastPacket - k.packet + 1, 0xFFFF)), 2);
  }
  return index;
}

AsfStatus CAsfRangeCopier::Initialize(const std::string& target, const std::string& profileSource) {
  if (initialized_) return AsfError::kFailed;
  systemFile_ = profileSource;
  File profile = File::OpenRead(profileSource, AccessHint::Normal);
  if (!profile.IsOpen()) return AsfStatus::System(errno);
  std::vector<uint8_t> bytes;
  if (AsfStatus st = ReadLayout(profile, bytes, profile_); !st.ok()) return st;
  if (profile_.videoStream == 0) return AsfError::kFailed;
  target_ = systemFile_ = target;
  out_ = File::Create(target, AccessHint::Sequential);
  if (!out_.IsOpen()) return AsfStatus::System(errno);
  initialized_ = true;
  return {};
}

AsfStatus CAsfRangeCopier::AppendEx(const std::string& source, int64_t start, int64_t stop) {
  if (!initialized_ || appended_) return AsfError::kFailed;
  appended_ = true;
  if (start < 0 || stop <= start) return Fail(AsfError::kFailed);
  systemFile_ = source;
  File src = File::OpenRead(source, AccessHint::Sequential);
  if (!src.IsOpen()) return Fail(AsfStatus::System(errno));
  if (AsfStatus st = Copy(src, start, stop); !st.ok()) return Fail(st);
  complete_ = true;
  return {};
}

AsfStatus CAsfRangeCopier::Copy(File& src, int64_t start, int64_t stop) {
  std::vector<uint8_t> header;
  AsfLayout l;
  SourceFacts facts;
  if (content_) {
    header = content_->header;
    l = content_->layout;
    facts = {content_->endMs, content_->copyEndMs, content_->cutOff};
  } else if (AsfStatus st = ReadSource(src, header, l, facts); !st.ok()) {
    return st;
  }
  if (l.packetSize != profile_.packetSize || l.streams != profile_.streams || l.videoStream != profile_.videoStream)
    return AsfError::kFailed;
  if (l.packetCount == 0) return AsfError::kDamaged;
  const int64_t sourceEndMs = facts.endMs;
  RangeTimes t;
  t.start = start / 10000 + l.preroll;
  t.stop = stop / 10000 + l.preroll;
  t.toEnd = t.stop >= sourceEndMs;

  PacketReader reader(src, l);
  if (!reader.Init()) return AsfError::kOutOfMemory;
  KeyStart key;
  if (AsfStatus st = FindStart(src, l, reader, t, cancel_, key); !st.ok()) return st;

  std::vector<uint8_t> out = BuildRangeHeader(header.data(), l);
  AsfLayout nl;
  if (!ParseAsfLayout(out.data(), out.size(), INT64_MAX / 2, nl)) return AsfError::kDamaged;
  if (byteLimit_ > 0) {
    AsfStatus st =
        FitStop(src, l, reader, key, int64_t(out.size()), byteLimit_, sourceEndMs, cancel_, t, limitedBySize_);
    if (!st.ok()) return st;
  }
  if (!out_.Write(out.data(), out.size())) return TargetFailed(errno);

  PacketCopy copy(src, l, t, key, cancel_, copiedMs_);
  if (AsfStatus st = copy.Run(reader, out_); !st.ok()) return copy.writeFailed() ? TargetFailed(st.sysErr) : st;
  rangeStop_ = copy.endTime() >= 0 ? (copy.endTime() - int64_t(l.preroll)) * 10000 : -1;
  keyFrames_ = copy.keys().size();
  std::vector<AsfDrop> skipped;
  if (start == 0)
    skipped = LeadDrop(src, l, key);
  else if (AsfStatus st = StartDrops(src, l, t, key, skipped); !st.ok())
    return st;
  drops_ = RangeDrops(l, key.packet, start == 0, copy, std::move(skipped));

  const uint64_t playMs = RangePlayMs(copy, sourceEndMs);
  const std::vector<uint8_t> index = BuildSimpleIndex(copy.keys(), playMs, out.data() + nl.fileProperties + 24);
  if (!out_.Write(index.data(), index.size())) return TargetFailed(errno);
  PatchRangeHeader(out, nl, copy, playMs, index.size());
  if (!out_.WriteAt(out.data(), out.size(), 0)) return TargetFailed(errno);
  return {};
}

AsfStatus ReadAsfContent(const std::string& path, AsfContent& out) {
  out = AsfContent();
  File f = File::OpenRead(path, AccessHint::Normal);
  if (!f.IsOpen()) return AsfStatus::System(errno);
  std::vector<uint8_t> header;
  SourceFacts facts;
  if (AsfStatus st = ReadSource(f, header, out.layout, facts); !st.ok()) return st;
  out.endMs = facts.lastMs;
  out.cutOff = facts.cutOff;
  out.rangeHeaderBytes = BuildRangeHeader(header.data(), out.layout).size();
  out.header = std::move(header);
  out.copyEndMs = facts.endMs;
  return {};
}

uint32_t CAsfRangeCopier::GetCurrentLength() const {
  const int64_t ms = copiedMs_.load();
  return uint32_t(std::max<int64_t>(0, ms) / 1000);
}

void CAsfRangeCopier::Cancel() { cancel_ = true; }

AsfStatus CAsfRangeCopier::Close() {
  if (!initialized_) return AsfError::kFailed;
  if (!complete_) return {};  // nothing was made; the target is already gone
  if (!out_.Close()) {
    const int err = errno;
    complete_ = false;
    DeleteFile(target_);
    return TargetFailed(err);
  }
  closed_ = true;
  return {};
}

}  // namespace tess
