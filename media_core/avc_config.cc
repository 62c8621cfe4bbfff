/*
 * Converts H.264 data between three forms: the avcC record, length-prefixed samples and the Annex
 * B byte stream. ParseAvcConfig and BuildAvcConfig share one layout through ReadSets and PutSets,
 * so a change to one needs the same change in the other. The two splitters return NalSpans that
 * point into the caller's buffer, which must outlive them; LengthPrefixed copies such spans into
 * bytes of its own. ParameterSetId reads the one Exp-Golomb number it needs through BitReader.
 */
#include "media_core/avc_config.h"

namespace tess {
namespace {

// Reads Exp-Golomb codes from a NAL unit's payload, skipping emulation
// prevention bytes; fails rather than read past the end.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Bits come highest first. The emulation check runs at byte boundaries only and looks back at
  // bytes this reader was given: 00 00 03 01 reads as 00 00 01.
  bool Bit(uint32_t& b) {
    if (bit_ == 0) {
      if (pos_ >= size_) return false;
      // 00 00 03: the 03 is no payload.
      if (pos_ >= 2 && data_[pos_] == 3 && data_[pos_ - 1] == 0 && data_[pos_ - 2] == 0 && !skipped_) {
        skipped_ = true;
        ++pos_;
        return Bit(b);
      }
      skipped_ = false;
    }
    b = (data_[pos_] >> (7 - bit_)) & 1;
    if (++bit_ == 8) {
      bit_ = 0;
      ++pos_;
    }
    return true;
  }

  // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros and
  // the rest 01, so v = 3 + 1 = 4. More than 31 zeros fail, which keeps the shift and the sum
  // inside 32 bits.
  bool Ue(uint32_t& v) {
    int zeros = 0;
    uint32_t b = 0;
    for (;;) {
      if (!Bit(b)) return false;
      if (b) break;
      if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    for (int i = 0; i < zeros; ++i) {
      if (!Bit(b)) return false;
      rest = rest << 1 | b;
    }
    v = (uint32_t(1) << zeros) - 1 + rest;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int bit_ = 0;
  bool skipped_ = false;
};

// Needs pos <= n, since n - pos is unsigned. On false, out keeps the sets read so far and pos
// stays where reading ended.
bool ReadSets(const uint8_t* d, size_t n, size_t& pos, size_t count, std::vector<NalBytes>& out) {
  for (size_t i = 0; i < count; ++i) {
    if (n - pos < 2) return false;
    const size_t len = size_t(d[pos]) << 8 | d[pos + 1];
    pos += 2;
    if (len == 0 || n - pos < len) return false;
    out.emplace_back(d + pos, d + pos + len);
    pos += len;
  }
  return true;
}

void PutSets(NalBytes& out, const std::vector<NalBytes>& sets) {
  for (const NalBytes& s : sets) {
    out.push_back(uint8_t(s.size() >> 8));
    out.push_back(uint8_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
}

}  // namespace

bool ParseAvcConfig(const uint8_t* d, size_t n, AvcConfig& out) {
  if (!d || n < 7 || d[0] != 1) return false;
  out = AvcConfig();
  out.profile = d[1];
  out.compatibility = d[2];
  out.level = d[3];
  // The low two bits hold the length less one, so 0xFF gives 4. The value 2 would mean three
  // bytes, which is refused.
  out.lengthSize = (d[4] & 3) + 1;
  if (out.lengthSize == 3) return false;
  size_t pos = 6;
  if (!ReadSets(d, n, pos, d[5] & 0x1F, out.sps)) return false;
  if (pos >= n) return false;
  const size_t ppsCount = d[pos++];
  if (!ReadSets(d, n, pos, ppsCount, out.pps)) return false;
  out.tail.assign(d + pos, d + n);
  return true;
}

NalBytes BuildAvcConfig(const AvcConfig& c) {
  NalBytes out = {1,
                  c.profile,
                  c.compatibility,
                  c.level,
                  uint8_t(0xFC | (c.lengthSize - 1)),
                  uint8_t(0xE0 | (c.sps.size() & 0x1F))};
  PutSets(out, c.sps);
  out.push_back(uint8_t(c.pps.size()));
  PutSets(out, c.pps);
  out.insert(out.end(), c.tail.begin(), c.tail.end());
  return out;
}

bool SplitLengthPrefixed(const uint8_t* d, size_t n, int lengthSize, std::vector<NalSpan>& out) {
  out.clear();
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return false;
  const size_t ls = size_t(lengthSize);
  size_t pos = 0;
  while (pos < n) {
    if (n - pos < ls) return false;
    size_t len = 0;
    for (size_t i = 0; i < ls; ++i) len = len << 8 | d[pos + i];
    pos += ls;
    if (len > n - pos) return false;
    if (len > 0) out.push_back({d + pos, len});
    pos += len;
  }
  return true;
}

// SIZE_MAX marks that no start code was met yet, so bytes before the first one are dropped. In 65
// 00 00 00 01 the code is found at the second zero, and close trims the first zero off the unit.
std::vector<NalSpan> SplitAnnexB(const uint8_t* d, size_t n) {
  std::vector<NalSpan> out;
  size_t start = SIZE_MAX;
  size_t i = 0;
  auto close = [&](size_t end) {
    while (end > start && d[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    if (start != SIZE_MAX && end > start) out.push_back({d + start, end - start});
  };
  while (i + 2 < n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) close(n);
  return out;
}

NalBytes LengthPrefixed(const std::vector<NalSpan>& nals, int lengthSize) {
  NalBytes out;
  for (const NalSpan& nal : nals) {
    // With a two-byte prefix, 65536 >> 16 is 1, so the whole result is given up. Four bytes skip
    // the test, as a 32-bit shift would be undefined where size_t has 32 bits.
    if (lengthSize < 4 && nal.size >> (8 * lengthSize)) return {};
    for (int i = lengthSize - 1; i >= 0; --i) out.push_back(uint8_t(nal.size >> (8 * i)));
    out.insert(out.end(), nal.data, nal.data + nal.size);
  }
  return out;
}

int ParameterSetId(const NalSpan& nal) {
  if (nal.size < 2) return -1;
  uint32_t id = 0;
  if (nal.type() == 7) {
    if (nal.size < 5) return -1;
    BitReader r(nal.data + 4, nal.size - 4);  // after the header, profile, flags and level
    return r.Ue(id) && id < 32 ? int(id) : -1;
  }
  if (nal.type() == 8) {
    BitReader r(nal.data + 1, nal.size - 1);
    return r.Ue(id) && id < 256 ? int(id) : -1;
  }
  return -1;
}

}  // namespace tess
