#pragma once
// One ASF data packet: its parsing information and payloads, read from a
// fixed-size packet with every length checked against the packet, and a
// packet rebuilt from a subset of its payloads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess::asf {

struct Payload {
  uint8_t stream = 0;  // stream number, 1..127
  bool keyFrame = false;
  uint32_t objectNumber = 0;
  // Offset of this fragment in its media object (for a compressed payload
  // the field holds the presentation time instead).
  uint32_t objectOffset = 0;
  uint32_t objectSize = 0;  // 0 when the replicated data does not give it
  bool compressed = false;  // sub-payloads of whole objects
  bool hasTime = false;
  uint32_t presentationTime = 0;  // ms, preroll included
  size_t timeAt = 0;              // where the time lies in the packet
  size_t timeWidth = 0;
  size_t headerAt = 0;    // first byte of the payload header
  size_t headerSize = 0;  // bytes up to (not including) the payload length field
  size_t dataAt = 0;
  size_t dataSize = 0;
  bool Starts() const { return compressed || objectOffset == 0; }
};

struct Packet {
  size_t eccSize = 0;  // error correction flags byte and data, 0 when none
  uint8_t lengthTypeFlags = 0;
  uint8_t propertyFlags = 0;
  uint32_t sequence = 0;
  uint32_t sendTime = 0;  // ms
  uint16_t duration = 0;  // ms
  size_t sendTimeAt = 0;
  bool multiple = false;
  uint8_t payloadLengthType = 2;  // of a multiple-payload packet
  std::vector<Payload> payloads;
};

// Width in bytes of a two-bit length type: 0, 1, 2 or 4.
inline size_t TypeWidth(unsigned type) { return type == 3 ? 4 : type; }

// Parses the packet of size bytes at p. False when a field does not fit the
// packet or holds a value the format does not allow.
bool ParsePacket(const uint8_t* p, size_t size, Packet& out);

// The same for a packet of which only the first held bytes are there (the
// rest of the size bytes at p are zero): its payloads up to the one the
// held bytes cut, which is kept with zeros for its missing bytes when its
// header is held. False when none is left.
bool ParseCutPacket(const uint8_t* p, size_t size, size_t held, Packet& out);

// Writes into dst (size bytes) the packet src (parsed as in) with only the
// payloads whose keep flag is set, as a multiple-payload packet padded to
// size. False when they do not fit.
bool RebuildPacket(const uint8_t* src, const Packet& in, const std::vector<bool>& keep, uint8_t* dst, size_t size);

// MPEG-2 picture_coding_type of the first picture header (00 00 01 00) in
// the bytes: 1 I, 2 P, 3 B; -1 when there is none or it is cut off.
int PictureCodingType(const uint8_t* data, size_t size);

}  // namespace tess::asf
