/*
 * Converts an hvcC record to a head plus typed lists of NAL units, and back to bytes. Both
 * directions use one layout: 22 head bytes, an array count, then for each array a type byte, a
 * 16-bit big-endian unit count and length-prefixed units.
 */
#include "media_core/hevc_config.h"

namespace tess {

namespace {
constexpr size_t kHeadBytes = 22;
}  // namespace

bool ParseHevcConfig(const uint8_t* d, size_t n, HevcConfig& out) {
  if (!d || n < kHeadBytes + 1 || d[0] != 1) return false;
  out = HevcConfig();
  out.head.assign(d, d + kHeadBytes);
  out.lengthSize = (d[21] & 3) + 1;
  if (out.lengthSize == 3) return false;
  size_t pos = kHeadBytes;
  const size_t arrays = d[pos++];
  for (size_t a = 0; a < arrays; ++a) {
    // pos never passes n, so this unsigned subtraction can't wrap. A record cut short here returns
    // false with the earlier arrays already in out.
    if (n - pos < 3) return false;
    HevcConfig::Array array;
    array.complete = d[pos] & 0x80;
    array.type = d[pos] & 0x3F;
    const size_t count = size_t(d[pos + 1]) << 8 | d[pos + 2];
    pos += 3;
    for (size_t i = 0; i < count; ++i) {
      if (n - pos < 2) return false;
      const size_t len = size_t(d[pos]) << 8 | d[pos + 1];
      pos += 2;
      if (len == 0 || n - pos < len) return false;
      array.units.emplace_back(d + pos, d + pos + len);
      pos += len;
    }
    out.arrays.push_back(std::move(array));
  }
  return true;
}

NalBytes BuildHevcConfig(const HevcConfig& c) {
  NalBytes out = c.head;
  out.resize(kHeadBytes, 0);
  // The low two bits hold lengthSize minus one, so 4 is stored as 3.
  out[21] = uint8_t((out[21] & ~3) | (c.lengthSize - 1));
  out.push_back(uint8_t(c.arrays.size()));
  for (const HevcConfig::Array& a : c.arrays) {
    out.push_back(uint8_t((a.complete ? 0x80 : 0) | (a.type & 0x3F)));
    out.push_back(uint8_t(a.units.size() >> 8));
    out.push_back(uint8_t(a.units.size()));
    for (const NalBytes& u : a.units) {
      out.push_back(uint8_t(u.size() >> 8));
      out.push_back(uint8_t(u.size()));
      out.insert(out.end(), u.begin(), u.end());
    }
  }
  return out;
}

}  // namespace tess
