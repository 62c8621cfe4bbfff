// Where the data packets of an ASF file lie. They have one fixed size, so
// packet i is normally at the first packet's offset plus i sizes; bytes
// deleted from or inserted into the data put every later packet out of step
// with that grid, and a copy of the bytes at the grid would not decode.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "media_core/asf_copier.h"
#include "media_core/asf_format.h"

namespace tess {

using namespace asf;

namespace {

constexpr size_t kWindowBytes = 8 << 20;

// Reads of a byte range of a file through one buffer.
class Window {
 public:
  Window(File& f, int64_t end) : f_(f), end_(end) {}
  // The n bytes at offset o, nullptr past the end or on a read error.
  const uint8_t* At(int64_t o, size_t n) {
    if (o < 0 || o + int64_t(n) > end_) return nullptr;
    if (o < start_ || o + int64_t(n) > start_ + int64_t(held_)) {
      const size_t want = size_t(std::min<int64_t>(int64_t(std::max(kWindowBytes, n)), end_ - o));
      if (buf_.size() < want) buf_.resize(want);
      const int64_t got = f_.ReadAt(buf_.data(), want, o);
      if (got < 0) {
        err_ = errno;
        return nullptr;
      }
      start_ = o;
      held_ = size_t(got);
      if (held_ < n) return nullptr;
    }
    return buf_.data() + (o - start_);
  }
  int error() const { return err_; }

 private:
  File& f_;
  int64_t end_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0;
  size_t held_ = 0;
  int err_ = 0;
};

// The packets of a data object, added one by one as the walk finds them.
class RunBuilder {
 public:
  RunBuilder(AsfLayout& l) : l_(l) {
    l_.runs.clear();
    l_.drops.clear();
  }
  void Add(int64_t offset) {
    if (l_.runs.empty() || PacketOffset(l_, count_ - 1) + int64_t(l_.packetSize) != offset)
      l_.runs.push_back({count_, offset});
    ++count_;
  }
  void PopLast() {
    --count_;
    if (l_.runs.back().first == count_) l_.runs.pop_back();
  }
  void Drop(AsfDrop d) {
    d.before = count_;
    l_.drops.push_back(d);
  }
  int64_t count() const { return count_; }

 private:
  AsfLayout& l_;
  int64_t count_ = 0;
};

// The packets of the bytes [first, end) of f, resynchronised after bytes
// that hold none.
AsfStatus WalkPackets(File& f, AsfLayout& l, int64_t first, int64_t end) {
  const int64_t P = l.packetSize;
  Window w(f, end);
  Packet pk;
  RunBuilder runs(l);
  auto fits = [&](int64_t o, uint32_t* send) {
    const uint8_t* p = w.At(o, size_t(P));
    if (!p || !PlausiblePacket(p, l, pk)) return false;
    if (send) *send = pk.sendTime;
    return true;
  };
  int64_t off = first, last = -1;  // last: the packet kept before off, -1 none
  uint32_t lastSend = 0;
  while (off + P <= end) {
    uint32_t send = 0;
    if (fits(off, &send)) {
      runs.Add(off);
      last = off;
      lastSend = send;
      off += P;
      continue;
    }
    if (w.error()) return AsfStatus::System(w.error());
    // Where two packets in a row parse, in send order, the grid starts
    // again; bytes deleted from the packet before put it before off.
    int64_t o = last >= 0 ? last + 1 : off + 1;
    bool found = false;
    for (; o + P <= end && !found; ++o) {
      uint32_t s1 = 0, s2 = 0;
      found = fits(o, &s1) && (o + 2 * P > end || (fits(o + P, &s2) && s2 >= s1));
    }
    if (w.error()) return AsfStatus::System(w.error());
    const int64_t to = found ? o - 1 : end;
    int64_t from = off;
    if (found && last >= 0 && to < off && off - to < P / 2) {
      // The next packet begins a few bytes before where the one before should
      // end: that one lost them, and its end is the next one's start. One
      // that gained bytes is kept as decoders read it, its end pushed on.
      runs.PopLast();
      from = last;
    }
    runs.Drop({0, from, to - from, std::max<int64_t>(1, (to - from) / P), lastSend});
    if (!found) break;
    off = to;
    last = -1;
  }
  l.packetCount = runs.count();
  return {};
}

}  // namespace

int64_t PacketOffset(const AsfLayout& l, int64_t i) {
  auto r = std::upper_bound(l.runs.begin(), l.runs.end(), i,
                            [](int64_t v, const AsfLayout::Run& run) { return v < run.first; });
  if (r == l.runs.begin()) return int64_t(l.headerSize + kDataObjectHeaderSize) + i * int64_t(l.packetSize);
  --r;
  return r->offset + (i - r->first) * int64_t(l.packetSize);
}

int64_t PacketsInStep(const AsfLayout& l, int64_t i) {
  auto r = std::upper_bound(l.runs.begin(), l.runs.end(), i,
                            [](int64_t v, const AsfLayout::Run& run) { return v < run.first; });
  const int64_t end = r == l.runs.end() ? l.packetCount : r->first;
  return std::max<int64_t>(0, end - i);
}

bool PlausiblePacket(const uint8_t* p, const AsfLayout& l, Packet& pk) {
  if (l.leadByte >= 0 && p[0] != l.leadByte) return false;
  if (!ParsePacket(p, l.packetSize, pk)) return false;
  for (const Payload& pl : pk.payloads)
    if (std::find(l.streams.begin(), l.streams.end(), int(pl.stream)) == l.streams.end()) return false;
  return true;
}

// A last packet that the end of the data, end, cuts short is packet
// packetCount, unless the data object says it holds fewer or the walk gave
// its bytes up.
void NoteCutPacket(AsfLayout& l, int64_t end, uint64_t declared) {
  const int64_t at = PacketOffset(l, l.packetCount);
  const int64_t held = end - at;
  if (held <= 0 || held >= int64_t(l.packetSize)) return;
  if (declared && declared <= uint64_t(l.packetCount)) return;
  if (!l.drops.empty() && l.drops.back().offset + l.drops.back().bytes > at) return;
  l.cutBytes = size_t(held);
  ++l.packetCount;
}

AsfStatus FindPacketRuns(File& f, AsfLayout& l) {
  const int64_t first = int64_t(l.headerSize + kDataObjectHeaderSize);
  l.runs.assign(1, {0, first});
  l.drops.clear();
  l.leadByte = -1;
  l.cutBytes = 0;
  if (l.packetCount == 0) return {};
  const int64_t fileSize = f.Size();
  if (fileSize < 0) return AsfStatus::System(errno);
  // The data object's end as its header gives it, within the file.
  std::vector<uint8_t> head(kDataObjectHeaderSize);
  if (f.ReadAt(head.data(), head.size(), int64_t(l.headerSize)) != int64_t(head.size())) return AsfError::kDamaged;
  const uint64_t dataSize = LE64(head.data() + 16), declared = LE64(head.data() + 40);
  int64_t dataEnd = fileSize;
  if (dataSize >= kDataObjectHeaderSize && dataSize < uint64_t(fileSize))
    dataEnd = std::min<int64_t>(fileSize, int64_t(l.headerSize + dataSize));
  uint8_t lead = 0;
  if (f.ReadAt(&lead, 1, first) < 0) return AsfStatus::System(errno);
  if (lead & 0x80) l.leadByte = lead;
  // Bytes out of step anywhere put the last packets out of step too.
  std::vector<uint8_t> buf;
  Packet pk;
  bool inStep = true;
  int64_t send = -1;
  for (int64_t i = std::max<int64_t>(0, l.packetCount - 2); i < l.packetCount && inStep; ++i) {
    try {
      buf.resize(l.packetSize);
    } catch (const std::bad_alloc&) {
      return AsfError::kOutOfMemory;
    }
    const int64_t got = f.ReadAt(buf.data(), l.packetSize, PacketOffset(l, i));
    if (got < 0) return AsfStatus::System(errno);
    inStep = got == int64_t(l.packetSize) && PlausiblePacket(buf.data(), l, pk) && int64_t(pk.sendTime) >= send;
    send = pk.sendTime;
  }
  if (!inStep) {
    // A little past the data's end for packets that bytes inserted pushed on.
    const int64_t end = dataEnd < fileSize ? std::min<int64_t>(fileSize, dataEnd + l.packetSize / 2) : fileSize;
    if (AsfStatus st = WalkPackets(f, l, first, end); !st.ok()) return st;
  }
  NoteCutPacket(l, dataEnd, declared);
  return {};
}

void CompleteCutPacket(uint8_t* p, size_t held, const AsfLayout& l) {
  const size_t P = l.packetSize;
  held = std::min(held, P);
  std::memset(p + held, 0, P - held);
  Packet pk;
  bool whole = (l.leadByte < 0 || p[0] == l.leadByte) && ParseCutPacket(p, P, held, pk);
  for (const Payload& pl : pk.payloads)
    whole = whole && std::find(l.streams.begin(), l.streams.end(), int(pl.stream)) != l.streams.end();
  std::vector<uint8_t> rebuilt(P);
  whole = whole && RebuildPacket(p, pk, std::vector<bool>(pk.payloads.size(), true), rebuilt.data(), P);
  // Zeros parse as no packet: the copy drops it as a damaged one.
  if (whole)
    std::memcpy(p, rebuilt.data(), P);
  else
    std::memset(p, 0, P);
}

int64_t ReadPacketsAt(File& f, const AsfLayout& l, int64_t first, int64_t n, uint8_t* into) {
  const int64_t P = l.packetSize;
  const bool cut = l.cutBytes > 0 && first + n == l.packetCount;
  const int64_t want = n * P - (cut ? P - int64_t(l.cutBytes) : 0);
  const int64_t got = f.ReadAt(into, size_t(want), PacketOffset(l, first));
  if (got < 0) return -1;
  if (!cut || got < want) return got / P;
  CompleteCutPacket(into + (n - 1) * P, l.cutBytes, l);
  return n;
}

}  // namespace tess
