#include "media_core/asf_packet.h"

#include <cstring>

#include "media_core/asf_format.h"

namespace tess::asf {
namespace {

// Sub-payloads: a length byte, then that many bytes, exactly filling the data.
bool SubPayloadsFit(const uint8_t* p, size_t at, size_t size) {
  const size_t end = at + size;
  while (at < end) {
    const size_t len = p[at];
    if (len > end - at - 1) return false;
    at += 1 + len;
  }
  return true;
}

}  // namespace

namespace {

// held: the bytes of the packet that are there (the rest of it zero). The
// payload they cut ends the parse: kept with zeros for what is missing, as
// a decoder reads past the end of a file, when its header is there.
enum class Cut { kNo, kKeep, kDrop };
Cut CutAtHeld(const Payload& pl, size_t held) {
  if (pl.dataAt + pl.dataSize <= held) return Cut::kNo;
  return pl.dataAt <= held && !pl.compressed ? Cut::kKeep : Cut::kDrop;
}

// The widths of a payload header's object number, offset and replicated
// data length fields.
struct Widths {
  size_t obj, off, rep;
};

// The payload header at p + at, which ends before end; at moves past it.
bool ParsePayloadHeader(const uint8_t* p, size_t end, const Widths& w, size_t& at, Payload& pl) {
  pl.headerAt = at;
  if (end - at < 1 + w.obj + w.off + w.rep) return false;
  const uint8_t s = p[at++];
  pl.stream = s & 0x7F;
  pl.keyFrame = (s & 0x80) != 0;
  if (pl.stream == 0) return false;
  pl.objectNumber = uint32_t(ReadLE(p + at, w.obj));
  at += w.obj;
  const size_t offAt = at;
  pl.objectOffset = uint32_t(ReadLE(p + at, w.off));
  at += w.off;
  const uint64_t rep = ReadLE(p + at, w.rep);
  at += w.rep;
  if (rep > end - at) return false;
  if (rep == 1) {
    // Compressed: the offset field is the presentation time, the one
    // replicated byte its delta between sub-payloads.
    pl.compressed = true;
    pl.hasTime = w.off > 0;
    pl.presentationTime = pl.objectOffset;
    pl.timeAt = offAt;
    pl.timeWidth = w.off;
    at += 1;
  } else if (rep >= 8) {
    pl.objectSize = LE32(p + at);
    pl.presentationTime = LE32(p + at + 4);
    pl.hasTime = true;
    pl.timeAt = at + 4;
    pl.timeWidth = 4;
    at += size_t(rep);
    if (pl.objectOffset > pl.objectSize) return false;
  } else if (rep != 0) {
    return false;
  }
  pl.headerSize = at - pl.headerAt;
  return true;
}

bool ParseHeld(const uint8_t* p, size_t size, size_t held, Packet& out) {
  out.payloads.clear();
  out.eccSize = 0;
  size_t at = 0;
  if (size < 1) return false;
  if (p[0] & 0x80) {
    // Error correction data: only the form with its length in the flags
    // byte and no opaque data exists.
    if (p[0] & 0x70) return false;
    out.eccSize = 1 + size_t(p[0] & 0x0F);
    at = out.eccSize;
  }
  if (size - at < 2) return false;
  out.lengthTypeFlags = p[at];
  out.propertyFlags = p[at + 1];
  at += 2;
  const uint8_t lt = out.lengthTypeFlags, pf = out.propertyFlags;
  out.multiple = (lt & 1) != 0;
  const size_t seqW = TypeWidth((lt >> 1) & 3), padW = TypeWidth((lt >> 3) & 3), lenW = TypeWidth((lt >> 5) & 3);
  const size_t repW = TypeWidth(pf & 3), offW = TypeWidth((pf >> 2) & 3), objW = TypeWidth((pf >> 4) & 3);
  if (((pf >> 6) & 3) != 1) return false;  // the stream number is one byte
  if (size - at < lenW + seqW + padW + 6) return false;
  uint64_t packetLength = lenW ? ReadLE(p + at, lenW) : size;
  at += lenW;
  out.sequence = uint32_t(ReadLE(p + at, seqW));
  at += seqW;
  const uint64_t padding = ReadLE(p + at, padW);
  at += padW;
  if (packetLength > size || packetLength < at + 6) return false;
  out.sendTimeAt = at;
  out.sendTime = LE32(p + at);
  out.duration = LE16(p + at + 4);
  at += 6;
  if (padding > packetLength - at) return false;
  const size_t end = size_t(packetLength - padding);
  if (held < at + 1) return false;

  const Widths widths{objW, offW, repW};
  auto header = [&](Payload& pl) { return ParsePayloadHeader(p, end, widths, at, pl); };

  if (!out.multiple) {
    Payload pl;
    if (!header(pl)) return false;
    pl.dataAt = at;
    pl.dataSize = end - at;
    if (pl.compressed && !SubPayloadsFit(p, pl.dataAt, pl.dataSize)) return false;
    if (!pl.compressed && pl.objectSize && pl.dataSize > pl.objectSize - pl.objectOffset) return false;
    if (CutAtHeld(pl, held) == Cut::kDrop) return false;
    out.payloads.push_back(pl);
    return true;
  }
  if (end - at < 1) return false;
  const uint8_t flags = p[at++];
  const size_t count = flags & 0x3F;
  out.payloadLengthType = uint8_t(flags >> 6);
  const size_t w = TypeWidth(out.payloadLengthType);
  if (count == 0 || w == 0) return false;
  for (size_t i = 0; i < count; ++i) {
    if (at >= held) break;
    Payload pl;
    if (!header(pl)) return false;
    if (end - at < w) return false;
    const uint64_t len = ReadLE(p + at, w);
    at += w;
    if (len > end - at) return false;
    pl.dataAt = at;
    pl.dataSize = size_t(len);
    at += pl.dataSize;
    if (pl.compressed && !SubPayloadsFit(p, pl.dataAt, pl.dataSize)) return false;
    if (!pl.compressed && pl.objectSize && pl.dataSize > pl.objectSize - pl.objectOffset) return false;
    const Cut cut = CutAtHeld(pl, held);
    if (cut != Cut::kDrop) out.payloads.push_back(pl);
    if (cut != Cut::kNo) break;
  }
  return !out.payloads.empty();
}

}  // namespace

bool ParsePacket(const uint8_t* p, size_t size, Packet& out) { return ParseHeld(p, size, size, out); }

bool ParseCutPacket(const uint8_t* p, size_t size, size_t held, Packet& out) {
  return held <= size && ParseHeld(p, size, held, out);
}

bool RebuildPacket(const uint8_t* src, const Packet& in, const std::vector<bool>& keep, uint8_t* dst, size_t size) {
  const unsigned seqType = (in.lengthTypeFlags >> 1) & 3;
  const uint8_t plt = in.multiple ? in.payloadLengthType : uint8_t(size > 0xFFFF ? 3 : 2);
  const size_t w = TypeWidth(plt);
  size_t used = in.eccSize + 2 + TypeWidth(seqType) + 6 + 1;
  size_t count = 0;
  for (size_t i = 0; i < in.payloads.size(); ++i) {
    if (!keep[i]) continue;
    const Payload& pl = in.payloads[i];
    used += pl.headerSize + w + pl.dataSize;
    ++count;
  }
  if (count == 0 || count > 0x3F || used > size) return false;
  // The smallest padding length field that holds what is left over.
  unsigned padType = 0;
  size_t padding = size - used;
  if (padding > 0) {
    for (padType = 1; padType <= 3; ++padType) {
      const size_t fw = TypeWidth(padType);
      if (padding < fw) continue;
      if (fw == 4 || (padding - fw) < (size_t(1) << (8 * fw))) break;
    }
    if (padType > 3) return false;
    padding -= TypeWidth(padType);
  }
  size_t at = 0;
  std::memcpy(dst, src, in.eccSize);
  at = in.eccSize;
  dst[at++] = uint8_t(1 | seqType << 1 | padType << 3);
  dst[at++] = in.propertyFlags;
  WriteLE(dst + at, in.sequence, TypeWidth(seqType));
  at += TypeWidth(seqType);
  WriteLE(dst + at, padding, TypeWidth(padType));
  at += TypeWidth(padType);
  WriteLE(dst + at, in.sendTime, 4);
  WriteLE(dst + at + 4, in.duration, 2);
  at += 6;
  dst[at++] = uint8_t(count | unsigned(plt) << 6);
  for (size_t i = 0; i < in.payloads.size(); ++i) {
    if (!keep[i]) continue;
    const Payload& pl = in.payloads[i];
    std::memmove(dst + at, src + pl.headerAt, pl.headerSize);
    at += pl.headerSize;
    WriteLE(dst + at, pl.dataSize, w);
    at += w;
    std::memmove(dst + at, src + pl.dataAt, pl.dataSize);
    at += pl.dataSize;
  }
  std::memset(dst + at, 0, size - at);
  return true;
}

int PictureCodingType(const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0) continue;
    if (i + 6 > n) return -1;
    return (d[i + 5] >> 3) & 7;
  }
  return -1;
}

}  // namespace tess::asf
