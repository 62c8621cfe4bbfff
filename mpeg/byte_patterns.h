#pragma once
// Start-code searches and packet header parsing on raw MPEG bytes. Every
// function takes the number of valid bytes and never reads beyond it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess {

inline constexpr uint32_t kPackStartCode = 0x000001BA;
inline constexpr uint32_t kSystemHeaderCode = 0x000001BB;
inline constexpr uint32_t kPaddingStreamCode = 0x000001BE;
inline constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
inline constexpr uint32_t kGopStartCode = 0x000001B8;
inline constexpr uint32_t kEndCode = 0x000001B9;
inline constexpr uint32_t kAudioSyncCode = 0xFFF00000;
inline constexpr uint32_t kFullMask = 0xFFFFFFFF;

// Big-endian 32-bit word at offset; the caller has checked offset + 4 <= length.
inline uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t ReadBE16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }

// Clears list and appends every offset i (0 <= i <= length - 4) where the four
// bytes equal code. Overlapping matches are all found. Returns the count.
size_t FindAllPatterns(uint32_t code, const uint8_t* buffer, size_t length, std::vector<uint32_t>& list);

// Offsets start .. length - 4 where (word AND mask) == (code AND mask): the
// first match with firstOnly, else the last. -1 when none.
int64_t FindPattern(uint32_t code, const uint8_t* buffer, size_t start, size_t length, bool firstOnly,
                    uint32_t mask = kFullMask);

// Do the top `bits` bits of the big-endian word at offset equal value?
// False when the word does not fit in length.
bool MatchLeadingBits(uint32_t value, const uint8_t* buffer, size_t length, int bits, size_t offset);

// The 33-bit time stamp held in five bytes (marker bits dropped).
int64_t DecodeTimeStamp(const uint8_t* b);

struct PacketHeaderInfo {
  size_t payloadStart = 0;    // first payload byte, at most length
  uint32_t packetLength = 0;  // bytes after the length field
  int64_t pts = 0;            // 0 when the packet carries none
  bool hasPts = false;
  bool complete = false;  // the whole header lay within the bytes given
};

// Header of the packet whose start code is at offset (ISO/IEC 11172-1 syntax).
PacketHeaderInfo ParsePacketHeader(const uint8_t* buffer, size_t length, size_t offset);

}  // namespace tess
