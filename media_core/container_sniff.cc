#include "media_core/container_sniff.h"

#include <cstring>
#include <string_view>

namespace tess {
namespace {

// Packets whose sync bytes must all be there (fewer when the bytes hold
// fewer, but never under two).
constexpr size_t kSyncPackets = 8;

bool IsoMedia(const uint8_t* d, size_t n) {
  if (n < 8) return false;
  const uint32_t size = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  if (size != 1 && size < 8) return false;  // 1: a 64-bit size follows
  // ftyp opens every MP4; old QuickTime files may open with any of the others.
  for (const char* box : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"})
    if (std::memcmp(d + 4, box, 4) == 0) return true;
  return false;
}

// An EBML variable-length number at d[*pos]; false when it runs past end
// or is longer than 8 bytes. keepMarker keeps the length bits (element ids).
bool ReadVint(const uint8_t* d, size_t end, size_t* pos, uint64_t* value, bool keepMarker) {
  if (*pos >= end || d[*pos] == 0) return false;
  const uint8_t first = d[*pos];
  size_t len = 1;
  while (!(first & (0x80 >> (len - 1)))) ++len;
  if (len > 8 || *pos + len > end) return false;
  uint64_t v = keepMarker ? first : first & (0xFF >> len);
  for (size_t i = 1; i < len; ++i) v = v << 8 | d[*pos + i];
  *pos += len;
  *value = v;
  return true;
}

ContainerKind Matroska(const uint8_t* d, size_t n) {
  static constexpr uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3};
  if (n < 4 || std::memcmp(d, kEbml, 4) != 0) return ContainerKind::kNone;
  size_t pos = 4;
  uint64_t headerSize = 0;
  if (!ReadVint(d, n, &pos, &headerSize, false)) return ContainerKind::kMatroska;
  const size_t end = headerSize < n - pos ? pos + size_t(headerSize) : n;
  // The DocType's default is "matroska".
  while (pos < end) {
    uint64_t id = 0, size = 0;
    if (!ReadVint(d, end, &pos, &id, true) || !ReadVint(d, end, &pos, &size, false)) break;
    if (size > end - pos) break;
    if (id == 0x4282) {
      const std::string_view type(reinterpret_cast<const char*>(d + pos), size_t(size));
      return type.substr(0, type.find('\0')) == "webm" ? ContainerKind::kWebm : ContainerKind::kMatroska;
    }
    pos += size_t(size);
  }
  return ContainerKind::kMatroska;
}

bool SyncPattern(const uint8_t* d, size_t n, size_t first, size_t stride) {
  if (n <= first) return false;
  const size_t packets = (n - first + stride - 1) / stride;
  if (packets < 2) return false;
  for (size_t k = 0; k < packets && k < kSyncPackets; ++k)
    if (d[first + k * stride] != 0x47) return false;
  return true;
}

}  // namespace

ContainerKind SniffContainer(const uint8_t* d, size_t n) {
  if (!d) return ContainerKind::kNone;
  if (IsoMedia(d, n)) return ContainerKind::kIsoMedia;
  if (ContainerKind k = Matroska(d, n); k != ContainerKind::kNone) return k;
  if (SyncPattern(d, n, 0, 188)) return ContainerKind::kMpegTs;
  if (SyncPattern(d, n, 4, 192)) return ContainerKind::kM2ts;
  return ContainerKind::kNone;
}

const char* ContainerName(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::kIsoMedia: return "MP4/MOV";
    case ContainerKind::kMatroska: return "Matroska";
    case ContainerKind::kWebm: return "WebM";
    case ContainerKind::kMpegTs: return "MPEG transport stream";
    case ContainerKind::kM2ts: return "M2TS transport stream";
    case ContainerKind::kMpegPs: return "MPEG-2 program stream";
    case ContainerKind::kNone: break;
  }
  return "";
}

}  // namespace tess
