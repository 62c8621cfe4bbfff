/*
 * Gives the readers and writers of ASF bytes their object identifiers, field offsets and integer
 * access. Identifiers are held as they stand in a file, so IsGuid is a plain memcmp with no field
 * swapping. ReadLE and WriteLE work one byte at a time, which makes them independent of pointer
 * alignment and host byte order; LE64, LE32 and LE16 are ReadLE at a fixed width. No bounds are
 * checked here, so callers must first make sure the bytes are there.
 */
#pragma once
// ASF object identifiers (in file byte order) and little-endian field
// access, shared by the header reader and the packet-range copier.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tess::asf {

using Guid = uint8_t[16];

inline constexpr Guid kHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr Guid kDataGuid = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr Guid kFilePropertiesGuid = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kStreamPropertiesGuid = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kHeaderExtensionGuid = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                              0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kExtendedStreamPropertiesGuid = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                                       0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
inline constexpr Guid kSimpleIndexGuid = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                          0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
inline constexpr Guid kMarkerGuid = {0x01, 0xCD, 0x87, 0xF4, 0x51, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr Guid kScriptCommandGuid = {0x30, 0x1A, 0xFB, 0x1E, 0x62, 0x0B, 0xD0, 0x11,
                                            0xA3, 0x9B, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6};
inline constexpr Guid kAudioStreamGuid = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                          0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
inline constexpr Guid kVideoStreamGuid = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                          0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

inline bool IsGuid(const uint8_t* p, const Guid& g) { return std::memcmp(p, g, 16) == 0; }

// Little-endian value of width bytes (0, 1, 2, 4 or 8).
inline uint64_t ReadLE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  // Runs from the most significant byte down: bytes 34 12 at width 2 give 0x12, then 0x12 << 8 |
  // 0x34 = 0x1234. Width 0 skips the loop and gives 0, so an absent field needs no special case.
  for (size_t i = width; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}
// Stores the low width bytes and drops the rest, so the width must be chosen to hold v: 0x1234 at
// width 1 leaves just 34. Width 0 writes nothing.
inline void WriteLE(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t LE64(const uint8_t* p) { return ReadLE(p, 8); }
inline uint32_t LE32(const uint8_t* p) { return uint32_t(ReadLE(p, 4)); }
inline uint16_t LE16(const uint8_t* p) { return uint16_t(ReadLE(p, 2)); }

// File properties object offsets.
inline constexpr size_t kFpFileSize = 40;
// Counted from the object's first byte, its 16-byte GUID and 8-byte size included.
inline constexpr size_t kFpPacketCount = 56;
inline constexpr size_t kFpPlayDuration = 64;
inline constexpr size_t kFpSendDuration = 72;
inline constexpr size_t kFpPreroll = 80;
inline constexpr size_t kFpFlags = 88;
inline constexpr size_t kFpMinPacket = 92;
inline constexpr size_t kFpMaxPacket = 96;
inline constexpr size_t kFilePropertiesSize = 104;
// Bit masks for the 32-bit field at kFpFlags, to be tested with &: both may be set, giving 3.
inline constexpr uint32_t kFlagBroadcast = 1;
inline constexpr uint32_t kFlagSeekable = 2;

// Data object: GUID, size, file ID, total data packets, reserved.
inline constexpr size_t kDataObjectHeaderSize = 50;

}  // namespace tess::asf
