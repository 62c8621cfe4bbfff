#pragma once
// Hand-built MPEG-1 system stream pieces for the tests: packs, system
// headers, packets with time stamps, sequence and GOP headers.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tess::testing {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& d, const Bytes& more) { d.insert(d.end(), more.begin(), more.end()); }

inline Bytes TimeStamp(uint8_t prefix, int64_t t) {
  return {uint8_t(prefix | ((t >> 29) & 0x0E) | 1), uint8_t(t >> 22), uint8_t(((t >> 14) & 0xFE) | 1), uint8_t(t >> 7),
          uint8_t(((t << 1) & 0xFE) | 1)};
}

// 12-byte MPEG-1 pack header.
inline Bytes PackHeader(int64_t scr = 0) {
  Bytes b = {0x00, 0x00, 0x01, 0xBA};
  Append(b, TimeStamp(0x20, scr));
  Append(b, {0x80, 0x1B, 0x91});  // mux_rate with markers
  return b;
}

// System header listing the given stream ids.
inline Bytes SystemHeader(std::initializer_list<uint8_t> ids) {
  size_t len = 6 + 3 * ids.size();
  Bytes b = {0x00, 0x00, 0x01, 0xBB, uint8_t(len >> 8), uint8_t(len), 0x80, 0x1B, 0x91, 0x04, 0xE1, 0xFF};
  for (uint8_t id : ids) Append(b, {id, uint8_t((id & 0xF0) == 0xE0 ? 0xE0 : 0xC0), 0x20});
  return b;
}

// A packet: start code 00 00 01 id, length, PTS (or the no-stamp marker), payload.
inline Bytes Packet(uint8_t id, const Bytes& payload, int64_t pts = -1) {
  Bytes head = pts >= 0 ? TimeStamp(0x20, pts) : Bytes{0x0F};
  size_t len = head.size() + payload.size();
  Bytes b = {0x00, 0x00, 0x01, id, uint8_t(len >> 8), uint8_t(len)};
  Append(b, head);
  Append(b, payload);
  return b;
}

// Sequence header: 12 bytes, plus 64 per quantiser matrix. Width and height
// 12 bits each, picture_rate code 1..8.
inline Bytes SequenceHeader(int width = 320, int height = 240, int rateCode = 3, int matrices = 0) {
  Bytes b = {0x00,
             0x00,
             0x01,
             0xB3,
             uint8_t(width >> 4),
             uint8_t(((width & 0xF) << 4) | (height >> 8)),
             uint8_t(height),
             uint8_t(0x10 | rateCode),
             0xFF,
             0xFF,
             0xE0,
             uint8_t(matrices ? 0x02 : 0x00)};
  for (int i = 0; i < matrices * 64; ++i) b.push_back(uint8_t(16 + i % 64));
  return b;
}

// GOP header: byte 7 carries closed_gop (0x40) and broken_link (0x20).
inline Bytes GopHeader(uint8_t byte7 = 0x80) { return {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, byte7}; }

inline Bytes Picture() { return {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8}; }

// Bytes that hold no start code prefix and no audio sync.
inline Bytes Filler(size_t n, uint8_t value = 0x55) { return Bytes(n, value); }

// An MPEG-1 layer II frame header (44.1 kHz, 128 kbit/s, stereo), then filler.
inline Bytes AudioFrame(size_t n = 32, uint8_t bitrateIndex = 0x8) {
  Bytes b = {0xFF, 0xFD, uint8_t((bitrateIndex << 4) | 0x00), 0x04};
  Append(b, Filler(n > 4 ? n - 4 : 0, 0x44));
  return b;
}

}  // namespace tess::testing

namespace tess::testing {

struct StreamLayout {
  bool vcd = false;                // two header packs: video-only and audio-only system headers
  bool sequenceEveryGop = true;    // else only the first GOP has a sequence header
  bool gopAtPayloadStart = false;  // later GOPs open the video packet's payload (no room for a header)
  size_t gopInterval = 300000;     // bytes between GOPs, roughly
  size_t packetPayload = 2000;
  bool audio = true;
  uint8_t gopByte7 = 0x80;  // open GOPs
};

// A synthetic MPEG-1 system stream of about size bytes.
inline Bytes MakeStream(size_t size, const StreamLayout& layout = {}) {
  Bytes d;
  int64_t pts = 90000;
  if (layout.vcd) {
    Append(d, PackHeader());
    Append(d, SystemHeader({0xE0}));
    Append(d, Packet(0xBE, Filler(40, 0xFF)));
    Append(d, PackHeader());
    Append(d, SystemHeader({0xC0}));
    Append(d, Packet(0xBE, Filler(40, 0xFF)));
  }
  bool first = true;
  while (d.size() < size) {
    Append(d, PackHeader(pts));
    if (first && !layout.vcd) Append(d, layout.audio ? SystemHeader({0xE0, 0xC0}) : SystemHeader({0xE0}));
    Bytes payload;
    if (first || layout.sequenceEveryGop)
      Append(payload, SequenceHeader());
    else if (!layout.gopAtPayloadStart)
      Append(payload, Filler(20, 0x66));
    Append(payload, GopHeader(layout.gopByte7));
    Append(payload, Picture());
    Append(payload, Filler(layout.packetPayload - payload.size(), 0x77));
    Append(d, Packet(0xE0, payload, pts));
    if (layout.audio) {
      Bytes a = AudioFrame(400);
      Append(a, AudioFrame(400));
      Append(d, Packet(0xC0, a, pts));
    }
    first = false;
    size_t unitStart = d.size();
    while (d.size() - unitStart < layout.gopInterval && d.size() < size) {
      Append(d, PackHeader(pts));
      Append(d, Packet(0xE0, Filler(layout.packetPayload, 0x77)));
    }
    pts += 43200;
  }
  return d;
}

}  // namespace tess::testing
