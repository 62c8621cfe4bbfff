/*
 * Pulls picture types, display order and decoder headers out of raw MPEG-4 part 2, H.264 and
 * MS-MPEG-4 bytes without decoding a picture. NextStartCode finds units by their 00 00 01 prefix,
 * then BitReader walks their fields in coded order, so an unwanted field must still be skipped by
 * its exact width. H.264 units pass through Unescape before their fields are read. The MPEG-4
 * functions keep no state and are handed the VOL, while H264Reader carries SPS, PPS and picture
 * order state between calls, so its packets must come in decode order, after any extradata.
 * Truncated input shows up as the reader's overrun flag.
 */
#include "media/bitstream.h"

#include <algorithm>

namespace tess {
namespace {

// Reads bits MSB first; reading past the end yields zeros and sets overrun.
class BitReader {
 public:
  // The bytes are borrowed, not copied, so they must outlive the reader.
  BitReader(const uint8_t* data, size_t size) : d_(data), n_(size) {}
  uint32_t Bits(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 1) | Bit();
    return v;
  }
  uint32_t Bit() {
    if (pos_ >= n_ * 8) {
      overrun_ = true;
      return 0;
    }
    // The upper part of pos_ picks the byte, the low three bits the bit within it: position 10
    // reads bit 5 of byte 1.
    uint32_t b = (d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  void Skip(size_t count) {
    // Landing exactly on the end is no overrun; one bit further is. The flag is never cleared, so
    // a parser can test it once after its last read.
    pos_ += count;
    if (pos_ > n_ * 8) overrun_ = true;
  }
  // Exp-Golomb codes of H.264.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      // Without the overrun test a run of zeros at the end would go on counting, and the limit of
      // 31 keeps the shift below within 32 bits.
      if (overrun_ || ++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    // For the bits 00101, zeros is 2, the 1 ends the run and the last two bits give 1, so the
    // result is 3 + 1 = 4.
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  int32_t Se() {
    uint32_t k = Ue();
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  bool overrun() const { return overrun_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

// Offset of the next 00 00 01 at or after from, or size.
size_t NextStartCode(const uint8_t* d, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  return size;
}

// Drops the 03 that H.264 inserts after two zero bytes to keep a start code from appearing inside
// a unit: 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte. Bit
// positions are only right on the unescaped bytes.
std::vector<uint8_t> Unescape(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = d[i] == 0 ? zeros + 1 : 0;
    out.push_back(d[i]);
  }
  return out;
}

void ReadMatrix(BitReader& br, uint16_t* m) {
  int last = 0;
  int i = 0;
  for (; i < 64; ++i) {
    int v = int(br.Bits(8));
    // A zero ends the list early and the last value fills the rest: 8, 17, 0 gives one 8 and then
    // 63 times 17. A list cut short ends the same way, as reads past the end yield zeros.
    if (v == 0) break;
    m[i] = uint16_t(v);
    last = v;
  }
  for (; i < 64; ++i) m[i] = uint16_t(last);
}

}  // namespace

// The width of a time increment field, which holds 0 to resolution - 1: a resolution of 30 needs 5
// bits, 30000 needs 15.
int Mpeg4Vol::timeIncrementBits() const {
  int bits = 1;
  while (bits < 16 && (1 << bits) < timeIncrementResolution) ++bits;
  return std::max(1, bits);
}

bool ParseMpeg4Vol(const uint8_t* data, size_t size, Mpeg4Vol& vol) {
  // Clearing first means an early return leaves valid false, though fields read up to that point
  // stay filled in.
  vol = Mpeg4Vol{};
  for (size_t at = NextStartCode(data, size, 0); at < size; at = NextStartCode(data, size, at + 3)) {
    if (at + 4 > size) break;
    const uint8_t code = data[at + 3];
    if (code < 0x20 || code > 0x2f) continue;
    BitReader br(data + at + 4, size - at - 4);
    br.Skip(1 + 8);  // random_accessible_vol, video_object_type_indication
    // Without an explicit version the layout is that of version 1, which has a one-bit sprite
    // field and no quarter-pel flag.
    int verid = 1;
    if (br.Bit()) {
      verid = int(br.Bits(4));
      br.Skip(3);
    }
    if (br.Bits(4) == 15) br.Skip(16);  // extended pixel aspect ratio
    if (br.Bit()) {                     // vol_control_parameters
      br.Skip(2);
      vol.lowDelay = br.Bit() != 0;
      vol.lowDelaySet = true;
      if (br.Bit()) br.Skip(79);  // vbv parameters
    }
    const uint32_t shape = br.Bits(2);
    if (shape == 3 && verid != 1) br.Skip(4);
    // The lone bits skipped around the time and size fields are marker bits; leaving one out would
    // shift every later field.
    br.Skip(1);
    vol.timeIncrementResolution = int(br.Bits(16));
    // This must be known before the fixed increment is read, since timeIncrementBits() takes that
    // field's width from it.
    if (vol.timeIncrementResolution == 0) return false;
    br.Skip(1);
    vol.fixedVopRate = br.Bit() != 0;
    if (vol.fixedVopRate) vol.fixedVopTimeIncrement = int(br.Bits(vol.timeIncrementBits()));
    if (shape != 0) return false;  // only rectangular video is cut
    br.Skip(1);
    vol.width = int(br.Bits(13));
    br.Skip(1);
    vol.height = int(br.Bits(13));
    br.Skip(1);
    vol.interlaced = br.Bit() != 0;
    br.Skip(1);  // obmc_disable
    const uint32_t sprite = verid == 1 ? br.Bits(1) : br.Bits(2);
    if (sprite != 0) return false;  // sprites (GMC) are not re-encoded here
    if (br.Bit()) br.Skip(4 + 4);   // not_8_bit: quant and bits per pixel
    vol.mpegQuant = br.Bit() != 0;
    if (vol.mpegQuant) {
      // Each matrix is present only when its own flag bit is set, so the flag and its matrix must
      // be read as a pair.
      if ((vol.hasIntraMatrix = br.Bit() != 0)) ReadMatrix(br, vol.intraMatrix);
      if ((vol.hasInterMatrix = br.Bit() != 0)) ReadMatrix(br, vol.interMatrix);
    }
    if (verid != 1) vol.quarterPel = br.Bit() != 0;
    vol.valid = !br.overrun();
    return vol.valid;
  }
  return false;
}

Mpeg4Packet ParseMpeg4Packet(const uint8_t* data, size_t size, const Mpeg4Vol* vol, bool countVops) {
  Mpeg4Packet p;
  bool seenVop = false;
  for (size_t at = NextStartCode(data, size, 0); at + 4 <= size; at = NextStartCode(data, size, at + 3)) {
    const uint8_t code = data[at + 3];
    // A VOL counts only ahead of the first VOP, because Mpeg4Headers takes its bytes from that
    // part of the packet.
    if (code >= 0x20 && code <= 0x2f && !seenVop) p.hasVol = true;
    if (code != 0xb6) continue;
    // Only the first VOP decides; the rest of the packet is its data.
    if (++p.vops > 1) {
      p.secondVop = at;
      break;
    }
    seenVop = true;
    p.firstVop = at;
    BitReader br(data + at + 4, size - at - 4);
    const uint32_t type = br.Bits(2);
    static const PictureKind kinds[] = {PictureKind::Intra, PictureKind::Predicted, PictureKind::Bidirectional,
                                        PictureKind::Sprite};
    p.kind = kinds[type];
    p.codingType = int(type);
    if (vol && vol->valid) {
      // The count is coded as ones ended by a zero, so 1110 means 3. Reading stops at the end of
      // the data too.
      int modulo = 0;
      while (br.Bit() && !br.overrun()) ++modulo;
      br.Skip(1);
      const int increment = int(br.Bits(vol->timeIncrementBits()));
      br.Skip(1);
      // Without a valid vol the width of the increment is unknown and this bit can't be reached,
      // so such a VOP keeps the kind its coding type gives.
      if (br.Bit() == 0 && !br.overrun()) p.kind = PictureKind::NotCoded;
      if (!br.overrun()) {
        p.moduloTimeBase = modulo;
        p.timeIncrement = increment;
      }
    }
    // codingType keeps its value here; only kind is withdrawn.
    if (br.overrun()) p.kind = PictureKind::Unknown;
    if (!countVops) break;
  }
  return p;
}

std::vector<uint8_t> Mpeg4Headers(const uint8_t* data, size_t size) {
  const Mpeg4Packet p = ParseMpeg4Packet(data, size, nullptr, false);
  if (!p.hasVol) return {};
  // Data without a VOP, such as extradata, counts as headers to its end.
  const size_t end = p.vops ? p.firstVop : size;
  const size_t begin = NextStartCode(data, size, 0);
  if (begin >= end) return {};
  return std::vector<uint8_t>(data + begin, data + end);
}

void H264Reader::AddExtradata(const uint8_t* data, size_t size) {
  // The leading 1 is avcC's version byte; Annex B data starts with a zero byte and goes to Read.
  if (size >= 7 && data[0] == 1) {
    // avcC: counted SPS and PPS lists.
    size_t at = 5;
    for (int list = 0; list < 2 && at < size; ++list) {
      // The SPS count shares its byte with reserved bits, hence the mask; the PPS count has the
      // whole byte.
      const int count = list == 0 ? (data[at] & 0x1f) : data[at];
      ++at;
      for (int i = 0; i < count && at + 2 <= size; ++i) {
        const size_t len = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        // A length that runs past the end stops the walk, but sets already handed to Nal stay in
        // effect.
        if (at + len > size) return;
        H264Picture ignored;
        Nal(data + at, len, ignored);
        at += len;
      }
    }
    return;
  }
  Read(data, size);
}

namespace {

// The scaling lists of a high-profile SPS are skipped, bit by bit.
void SkipScalingLists(BitReader& br, uint32_t chroma) {
  for (int i = 0; i < (chroma != 3 ? 8 : 12) && !br.overrun(); ++i) {
    if (!br.Bit()) continue;
    int last = 8, next = 8;
    for (int j = 0; j < (i < 6 ? 16 : 64) && !br.overrun(); ++j) {
      // Once next reaches 0 the list has no more deltas in the stream, so nothing further may be
      // read for it. The 64-bit sum keeps a damaged delta from overflowing.
      if (next != 0) next = int((last + int64_t(br.Se()) + 256) % 256);
      last = next == 0 ? last : next;
    }
  }
}

// The fields of a sequence parameter set that slice headers need; valid
// stays false when it is cut short or its sizes are out of range.
H264Sps ParseSps(const uint8_t* nal, size_t size) {
  // The first byte is the NAL header, so size must be at least 1; Nal turns away anything shorter
  // than 2.
  std::vector<uint8_t> rbsp = Unescape(nal + 1, size - 1);
  BitReader br(rbsp.data(), rbsp.size());
  H264Sps s;
  const uint32_t profile = br.Bits(8);
  br.Skip(16);
  s.id = int(br.Ue());
  static const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  // Only these profiles carry the chroma format, bit depths and scaling lists here; for others the
  // next code is already the frame number length.
  if (std::find(std::begin(high), std::end(high), profile) != std::end(high)) {
    const uint32_t chroma = br.Ue();
    if (chroma == 3) s.separateColourPlane = br.Bit() != 0;
    br.Ue();
    br.Ue();
    br.Skip(1);
    if (br.Bit()) SkipScalingLists(br, chroma);
  }
  // Damaged fields can hold up to 2^32 - 1; anything above 12 is refused below.
  s.log2MaxFrameNum = int(std::min<uint32_t>(br.Ue(), 13)) + 4;
  s.pocType = int(br.Ue());
  if (s.pocType == 0) {
    s.log2MaxPocLsb = int(std::min<uint32_t>(br.Ue(), 13)) + 4;
  } else if (s.pocType == 1) {
    br.Skip(1);
    br.Se();
    br.Se();
    const uint32_t cycle = br.Ue();
    // The bound of 256 and the overrun test keep a damaged count from causing a very long loop.
    for (uint32_t i = 0; i < cycle && i < 256 && !br.overrun(); ++i) br.Se();
  }
  br.Ue();
  br.Skip(1);
  br.Ue();
  br.Ue();
  s.frameMbsOnly = br.Bit() != 0;
  // The largest accepted code is 12, giving 12 + 4 = 16 bits.
  s.valid = !br.overrun() && s.log2MaxFrameNum <= 16 && s.log2MaxPocLsb <= 16;
  return s;
}

// Calls f(type, at, size) for each SEI message of rbsp, its payload at
// [at, at + size), until f returns true; size may run past the end.
template <class F>
void ForEachSeiMessage(const std::vector<uint8_t>& rbsp, F f) {
  size_t at = 0;
  while (at + 2 <= rbsp.size()) {
    // Type and size are each a sum of bytes that goes on while they are FF: FF 05 means 260.
    size_t type = 0, size = 0;
    while (at < rbsp.size() && rbsp[at] == 0xff) type += 255, ++at;
    if (at >= rbsp.size()) break;
    type += rbsp[at++];
    while (at < rbsp.size() && rbsp[at] == 0xff) size += 255, ++at;
    if (at >= rbsp.size()) break;
    size += rbsp[at++];
    if (f(type, at, size)) return;
    at += size;
  }
}

// SEI: a recovery point (payload 6) marks a random access point.
bool SeiHasRecoveryPoint(const uint8_t* nal, size_t size) {
  bool recoveryPoint = false;
  ForEachSeiMessage(Unescape(nal + 1, size - 1), [&](size_t type, size_t, size_t) {
    recoveryPoint = type == 6;
    return recoveryPoint;
  });
  return recoveryPoint;
}

// The start of a slice header, up to the picture order count's low bits.
struct SliceStart {
  uint32_t sliceType = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  int64_t pocLsb = 0;
};

// False when the header is cut short.
bool ParseSliceStart(const uint8_t* nal, size_t size, bool idr, const H264Sps& sps, SliceStart& out) {
  // The wanted fields sit at the front, so only the first 64 bytes are unescaped instead of a
  // whole slice.
  std::vector<uint8_t> rbsp = Unescape(nal + 1, std::min<size_t>(size - 1, 64));
  BitReader br(rbsp.data(), rbsp.size());
  br.Ue();
  out.sliceType = br.Ue() % 5;
  br.Ue();
  if (sps.separateColourPlane) br.Skip(2);
  br.Skip(size_t(sps.log2MaxFrameNum));
  // A stream that allows fields has a field flag here, followed by a top or bottom bit only when
  // it is set.
  if (!sps.frameMbsOnly && br.Bit()) br.Skip(1);
  if (idr) br.Ue();
  if (sps.pocType == 0) out.pocLsb = br.Bits(sps.log2MaxPocLsb);
  return !br.overrun();
}

PictureKind SliceKind(uint32_t sliceType) {
  if (sliceType == 2 || sliceType == 4) return PictureKind::Intra;
  return sliceType == 1 ? PictureKind::Bidirectional : PictureKind::Predicted;
}

}  // namespace

int H264RecoveryFrameCount(const uint8_t* nal, size_t size) {
  if (size < 2) return -1;
  const std::vector<uint8_t> rbsp = Unescape(nal + 1, size - 1);
  int count = -1;
  ForEachSeiMessage(rbsp, [&](size_t type, size_t at, size_t payload) {
    if (type != 6) return false;
    // The declared size may exceed the data, so it is compared with what is left before the reader
    // gets it. The first recovery point ends the search even when its count can't be read.
    if (payload <= rbsp.size() - at) {
      BitReader br(rbsp.data() + at, payload);
      const uint32_t n = br.Ue();
      if (!br.overrun() && n <= 0xFFFF) count = int(n);
    }
    return true;
  });
  return count;
}

int H264SliceType(const uint8_t* nal, size_t size) {
  if (size < 2) return -1;
  const std::vector<uint8_t> rbsp = Unescape(nal + 1, std::min<size_t>(size - 1, 16));
  BitReader br(rbsp.data(), rbsp.size());
  br.Ue();
  const uint32_t type = br.Ue();
  return br.overrun() ? -1 : int(type % 5);
}

void H264Reader::Nal(const uint8_t* nal, size_t size, H264Picture& pic) {
  if (size < 2) return;
  // A header byte of 0x65 gives type 5, an IDR slice, and a reference value of 3.
  const int type = nal[0] & 0x1f;
  const int refIdc = (nal[0] >> 5) & 3;
  auto withStart = [&](std::vector<uint8_t>& out) {
    out.assign({0, 0, 0, 1});
    out.insert(out.end(), nal, nal + size);
  };
  if (type == 7) {
    const H264Sps s = ParseSps(nal, size);
    // A damaged SPS leaves the previous one, and its bytes for Headers(), in force.
    if (!s.valid) return;
    sps_ = s;
    withStart(spsBytes_);
    pic.hasSps = true;
    return;
  }
  if (type == 8) {
    withStart(ppsBytes_);
    return;
  }
  if (type == 6) {
    if (SeiHasRecoveryPoint(nal, size)) pic.recoveryPoint = true;
    return;
  }
  // Slice fields can't be located without a valid SPS, so slices arriving before one are passed
  // over.
  if ((type != 1 && type != 5) || pic.hasSlice || !sps_.valid) return;
  SliceStart slice;
  pic.idr = type == 5;
  if (!ParseSliceStart(nal, size, pic.idr, sps_, slice)) return;
  pic.hasSlice = true;
  pic.reference = refIdc != 0;
  pic.sliceType = int(slice.sliceType);
  pic.kind = SliceKind(slice.sliceType);
  if (pic.idr) prevPocMsb_ = prevPocLsb_ = 0;
  if (sps_.pocType == 0) {
    const int64_t lsb = slice.pocLsb;
    const int64_t maxLsb = int64_t(1) << sps_.log2MaxPocLsb;
    int64_t msb = prevPocMsb_;
    // The low bits wrap, and a jump of half the range or more shows it. With 4 bits, going from 14
    // to 2 is a drop of 12, so msb grows by 16 and the order count is 18, not 2.
    if (lsb < prevPocLsb_ && prevPocLsb_ - lsb >= maxLsb / 2)
      msb += maxLsb;
    else if (lsb > prevPocLsb_ && lsb - prevPocLsb_ > maxLsb / 2)
      msb -= maxLsb;
    pic.poc = msb + lsb;
    pic.pocOrdered = true;
    // Only reference pictures move the base for the next one, so a dropped or reordered
    // non-reference picture doesn't disturb the count.
    if (pic.reference) prevPocMsb_ = msb, prevPocLsb_ = lsb;
  }
}

H264Picture H264Reader::Read(const uint8_t* data, size_t size) {
  H264Picture pic;
  size_t at = NextStartCode(data, size, 0);
  while (at < size) {
    const size_t begin = at + 3;
    size_t next = NextStartCode(data, size, begin);
    size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
    Nal(data + begin, end - begin, pic);
    // Parameter sets and SEI units ahead of the first slice have been taken in by now, which is
    // all the result needs.
    if (pic.hasSlice) break;  // the rest are slices of the same picture
    at = next;
  }
  return pic;
}

std::vector<uint8_t> H264Reader::Headers() const {
  std::vector<uint8_t> out = spsBytes_;
  out.insert(out.end(), ppsBytes_.begin(), ppsBytes_.end());
  return out;
}

PictureKind MsMpeg4PictureKind(const uint8_t* data, size_t size) {
  if (size < 1) return PictureKind::Unknown;
  // The top two bits are the picture type: 0x3F gives 0, intra, and 0x40 gives 1, predicted.
  return (data[0] >> 6) == 0 ? PictureKind::Intra : PictureKind::Predicted;
}

}  // namespace tess
