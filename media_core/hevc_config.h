#pragma once
// HEVC as MP4 and Matroska carry it: the decoder configuration record
// (hvcC) with its arrays of VPS, SPS, PPS and SEI units. Every read is
// checked against the bytes given.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media_core/avc_config.h"

namespace tess {

struct HevcConfig {
  NalBytes head;  // the 22 bytes before the arrays, as they were
  int lengthSize = 4;
  struct Array {
    bool complete = false;  // every unit of the type is here, none in-band
    int type = 0;
    std::vector<NalBytes> units;
  };
  std::vector<Array> arrays;
};

// False when data is no hvcC record or runs short.
bool ParseHevcConfig(const uint8_t* data, size_t size, HevcConfig& out);
NalBytes BuildHevcConfig(const HevcConfig& config);

// The type of an HEVC NAL unit (from its two-byte header), -1 when short.
inline int HevcNalType(const NalSpan& nal) { return nal.size >= 2 ? (nal.data[0] >> 1) & 0x3F : -1; }

}  // namespace tess
