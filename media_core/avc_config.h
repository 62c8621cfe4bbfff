#pragma once
// H.264 as MP4 and Matroska carry it: the decoder configuration record
// (avcC) and length-prefixed NAL units, beside the Annex B byte stream an
// encoder writes. Every read is checked against the bytes given.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess {

using NalBytes = std::vector<uint8_t>;

struct AvcConfig {
  uint8_t profile = 0, compatibility = 0, level = 0;
  int lengthSize = 4;  // bytes of each NAL unit's length prefix
  std::vector<NalBytes> sps, pps;
  // What follows the parameter sets (the High profiles' chroma format, bit
  // depths and SPS extensions), kept as it was.
  NalBytes tail;
};

// False when data is no avcC record or runs short.
bool ParseAvcConfig(const uint8_t* data, size_t size, AvcConfig& out);
NalBytes BuildAvcConfig(const AvcConfig& config);

struct NalSpan {
  const uint8_t* data = nullptr;  // the NAL header byte on
  size_t size = 0;
  int type() const { return size ? data[0] & 0x1F : -1; }
};

// The NAL units of a length-prefixed sample; false when a length runs past
// the bytes or lengthSize is not 1, 2 or 4.
bool SplitLengthPrefixed(const uint8_t* data, size_t size, int lengthSize, std::vector<NalSpan>& out);
// The NAL units between Annex B start codes.
std::vector<NalSpan> SplitAnnexB(const uint8_t* data, size_t size);
// nals, each behind a big-endian length of lengthSize bytes; empty when a
// unit is too long for the prefix.
NalBytes LengthPrefixed(const std::vector<NalSpan>& nals, int lengthSize);

// The id of an SPS (type 7) or PPS (type 8), -1 when unreadable.
int ParameterSetId(const NalSpan& nal);

}  // namespace tess
