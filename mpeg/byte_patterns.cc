#include "mpeg/byte_patterns.h"

#include <cstring>

namespace tess {

size_t FindAllPatterns(uint32_t code, const uint8_t* buffer, size_t length, std::vector<uint32_t>& list) {
  list.clear();
  if (length < 4) return 0;
  const uint8_t b0 = uint8_t(code >> 24), b1 = uint8_t(code >> 16), b2 = uint8_t(code >> 8), b3 = uint8_t(code);
  const size_t last = length - 4;
  // memchr looks for one byte of the pattern: the last when it is not 0,
  // since start codes begin with zero bytes, which picture data and
  // headers hold far more often than any other value.
  const size_t key = b3 != 0 ? 3 : 0;
  const uint8_t keyByte = key == 3 ? b3 : b0;
  size_t i = 0;
  while (i <= last) {
    const void* hit = std::memchr(buffer + i + key, keyByte, last - i + 1);
    if (!hit) break;
    i = size_t(static_cast<const uint8_t*>(hit) - buffer) - key;
    if (buffer[i] == b0 && buffer[i + 1] == b1 && buffer[i + 2] == b2 && buffer[i + 3] == b3)
      list.push_back(uint32_t(i));
    ++i;
  }
  return list.size();
}

int64_t FindPattern(uint32_t code, const uint8_t* buffer, size_t start, size_t length, bool firstOnly, uint32_t mask) {
  if (length < 4 || start > length - 4) return -1;
  const uint32_t want = code & mask;
  int64_t found = -1;
  for (size_t i = start; i <= length - 4; ++i) {
    if ((ReadBE32(buffer + i) & mask) == want) {
      if (firstOnly) return int64_t(i);
      found = int64_t(i);
    }
  }
  return found;
}

bool MatchLeadingBits(uint32_t value, const uint8_t* buffer, size_t length, int bits, size_t offset) {
  if (bits <= 0 || bits > 32 || length < 4 || offset > length - 4) return false;
  uint32_t word = ReadBE32(buffer + offset);
  uint32_t top = bits == 32 ? word : word >> (32 - bits);
  return top == value;
}

int64_t DecodeTimeStamp(const uint8_t* b) {
  return (int64_t(b[0] & 0x0E) << 29) | (int64_t(b[1]) << 22) | (int64_t(b[2] & 0xFE) << 14) | (int64_t(b[3]) << 7) |
         (int64_t(b[4]) >> 1);
}

PacketHeaderInfo ParsePacketHeader(const uint8_t* buffer, size_t length, size_t offset) {
  PacketHeaderInfo info;
  if (length < 6 || offset > length - 6) {
    info.payloadStart = length;
    return info;
  }
  info.packetLength = ReadBE16(buffer + offset + 4);
  size_t p = offset + 6;
  // Stuffing bytes; ISO/IEC 11172-1 allows at most 16, but a damaged packet
  // is only bounded by the buffer.
  while (p < length && buffer[p] == 0xFF) ++p;
  if (p < length && (buffer[p] & 0xC0) == 0x40) p += 2;  // STD_buffer_scale and size
  if (p >= length) {
    info.payloadStart = length;
    return info;
  }
  uint8_t flags = buffer[p] & 0xF0;
  size_t skip = 1;
  if (flags == 0x20 || flags == 0x30) {
    skip = flags == 0x20 ? 5 : 10;
    if (p + skip > length) {
      info.payloadStart = length;
      return info;
    }
    info.pts = DecodeTimeStamp(buffer + p);
    info.hasPts = true;
  }
  info.payloadStart = p + skip;
  info.complete = true;
  return info;
}

}  // namespace tess
