#include "media_core/mpeg2_video.h"

namespace tess {
namespace {

constexpr uint8_t kPicture = 0x00, kSequence = 0xB3, kGroup = 0xB8;
constexpr uint8_t kPack = 0xBA, kPrivateStream2 = 0xBF;

// The offset of the byte after the next start code 00 00 01 at or after
// from, or size when there is none.
size_t NextStartCode(const uint8_t* d, size_t size, size_t from) {
  for (size_t i = from; i + 3 < size; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i + 3;
  return size;
}

// The offset of the first header byte after start code `code`, or size.
size_t FindHeader(const uint8_t* d, size_t size, uint8_t code) {
  for (size_t at = NextStartCode(d, size, 0); at < size; at = NextStartCode(d, size, at))
    if (d[at] == code) return at + 1;
  return size;
}

}  // namespace

bool ReadMpeg2Picture(const uint8_t* d, size_t size, Mpeg2Picture* out) {
  if (!d || !out) return false;
  *out = Mpeg2Picture();
  for (size_t at = NextStartCode(d, size, 0); at < size; at = NextStartCode(d, size, at)) {
    const uint8_t code = d[at];
    if (code == kSequence) out->sequenceHeader = true;
    // time_code (25 bits), closed_gop, broken_link.
    if (code == kGroup && at + 4 < size) {
      out->gopHeader = true;
      out->closedGop = (d[at + 4] & 0x40) != 0;
    }
    // temporal_reference (10 bits), picture_coding_type (3 bits).
    if (code == kPicture && at + 2 < size) {
      out->temporalReference = d[at + 1] << 2 | d[at + 2] >> 6;
      out->codingType = (d[at + 2] >> 3) & 7;
      return true;
    }
  }
  return false;
}

ByteRange SequenceHeaderBytes(const uint8_t* d, size_t size) {
  constexpr uint8_t kExtension = 0xB5, kUserData = 0xB2;
  const size_t at = FindHeader(d, size, kSequence);
  if (at >= size) return {};
  size_t end = NextStartCode(d, size, at);
  while (end < size && (d[end] == kExtension || d[end] == kUserData)) end = NextStartCode(d, size, end);
  const size_t begin = at - 4;
  return {begin, (end < size ? end - 3 : size) - begin};
}

bool CloseGroupOfPictures(uint8_t* d, size_t size) {
  const size_t at = FindHeader(d, size, kGroup);
  if (at + 3 >= size) return false;
  d[at + 3] = uint8_t((d[at + 3] | 0x40) & ~0x20);  // closed, and no broken link
  return true;
}

bool LowerTemporalReference(uint8_t* d, size_t size, int by) {
  // A frame coded as two fields has a picture header for each.
  bool lowered = false;
  for (size_t at = NextStartCode(d, size, 0); at < size; at = NextStartCode(d, size, at)) {
    if (d[at] != kPicture) continue;
    if (at + 2 >= size) return false;
    const int tr = d[at + 1] << 2 | d[at + 2] >> 6;
    if (tr < by) return false;
    d[at + 1] = uint8_t((tr - by) >> 2);
    d[at + 2] = uint8_t((d[at + 2] & 0x3F) | ((tr - by) & 3) << 6);
    lowered = true;
  }
  return lowered;
}

ProgramStreamSniff SniffProgramStream(const uint8_t* d, size_t size) {
  ProgramStreamSniff s;
  if (!d) return s;
  int packs = 0;
  for (size_t at = NextStartCode(d, size, 0); at < size; at = NextStartCode(d, size, at)) {
    if (d[at] == kPrivateStream2) s.navigationPacks = true;
    if (d[at] != kPack || packs >= 2) continue;
    // MPEG-2 pack headers begin with the bits 01, MPEG-1's with 0010.
    if (at + 1 >= size || (d[at + 1] & 0xC0) != 0x40) return ProgramStreamSniff();
    ++packs;
  }
  s.mpeg2 = packs > 0;
  if (!s.mpeg2) s.navigationPacks = false;
  return s;
}

}  // namespace tess
