#pragma once
// The layout of a window of an MPEG system stream, learnt by walking it from
// one pack or packet to the next by their lengths. Start code bytes inside a
// packet's payload are picture or audio data, never headers, so only what the
// walk reaches (and the video headers inside video payloads) is listed.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess {

struct PacketMap {
  // Window offsets, ascending.
  std::vector<uint32_t> packs;
  std::vector<uint32_t> systemHeaders;
  std::vector<uint32_t> videoPackets;
  // Whole within one video packet's payload, with valid fields.
  std::vector<uint32_t> gops;
  std::vector<uint32_t> sequences;
  // Damage: an item the walk reached by the lengths before it that does not
  // chain on itself, or a GOP or sequence header with fields out of range.
  // (An item found by searching, as at the window's start, may be payload
  // bytes and is no sign of damage.)
  std::vector<uint32_t> damage;
};

// Maps buffer[0, length); videoPacketCode 0 when the stream has no video.
PacketMap MapPackets(const uint8_t* buffer, size_t length, uint32_t videoPacketCode);

// The fields of the 8-byte GOP and 12-byte sequence headers at h: marker
// bits set and time code, sizes and rates in range.
bool ValidGopHeader(const uint8_t* h);
bool ValidSequenceHeader(const uint8_t* h);

// The last entry x of list with from <= x and x + 4 <= to, or -1.
int64_t LastBetween(const std::vector<uint32_t>& list, uint32_t from, uint32_t to);

}  // namespace tess
