#pragma once
// Small ASF files made byte by byte: a header with a video and an audio
// stream, and data packets whose payloads the test lays out itself (MPEG-2
// picture headers in the video, compressed payloads for the audio).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "media_core/asf_format.h"

namespace tess::testing {

using Bytes = std::vector<uint8_t>;

inline void PutLE(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}
inline void PutBytes(Bytes& b, const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }

struct AsfPayloadSpec {
  uint8_t stream = 1;
  bool key = false;
  uint32_t object = 0;
  uint32_t offset = 0;      // offset into the object
  uint32_t objectSize = 0;  // 0: the data's size
  uint32_t time = 0;        // presentation time, ms
  Bytes data;
  // Compressed: the data are sub-payloads of whole objects, time their first.
  bool compressed = false;
  std::vector<Bytes> subPayloads;
  uint8_t delta = 0;
};

struct AsfPacketSpec {
  uint32_t sendTime = 0;
  uint16_t duration = 0;
  std::vector<AsfPayloadSpec> payloads;
};

// An MPEG-2 picture of type (1 I, 2 P, 3 B); an I-picture is preceded by a
// sequence header and a GOP header, as at the start of a GOP.
inline Bytes Picture(int type, int temporalReference, size_t size = 40) {
  Bytes b;
  if (type == 1) {
    b = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x28, 0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
  }
  const uint8_t head[] = {
      0, 0, 1, 0, uint8_t(temporalReference >> 2), uint8_t((temporalReference & 3) << 6 | type << 3), 0xFF, 0xF8};
  PutBytes(b, head, sizeof head);
  while (b.size() < size) b.push_back(0x5A);
  return b;
}

class AsfFileBuilder {
 public:
  static constexpr uint32_t kPacketSize = 256;
  uint32_t preroll = 3000;
  uint64_t playDuration = 0;  // 100 ns; 0: computed from the last time

  void Add(const AsfPacketSpec& p) { packets_.push_back(p); }

  Bytes Build() const {
    using namespace asf;
    Bytes fp;
    PutBytes(fp, kFilePropertiesGuid, 16);
    PutLE(fp, 104, 8);
    PutLE(fp, 0x1111, 16);  // file ID
    PutLE(fp, 0, 8);        // file size, patched below
    PutLE(fp, 0, 8);
    PutLE(fp, packets_.size(), 8);
    uint64_t lastTime = 0;
    for (const AsfPacketSpec& p : packets_)
      for (const AsfPayloadSpec& pl : p.payloads) lastTime = std::max<uint64_t>(lastTime, pl.time);
    PutLE(fp, playDuration ? playDuration : (lastTime + 40) * 10000, 8);
    PutLE(fp, 0, 8);
    PutLE(fp, preroll, 8);
    PutLE(fp, kFlagSeekable, 4);
    PutLE(fp, kPacketSize, 4);
    PutLE(fp, kPacketSize, 4);
    PutLE(fp, 1000000, 4);

    Bytes header;
    PutBytes(header, kHeaderGuid, 16);
    PutLE(header, 0, 8);  // size, patched
    PutLE(header, 3, 4);
    header.push_back(1);
    header.push_back(2);
    PutBytes(header, fp.data(), fp.size());
    for (const Bytes& sp : {StreamProperties(true, 1), StreamProperties(false, 2)})
      header.insert(header.end(), sp.begin(), sp.end());
    WriteLE(header.data() + 16, header.size(), 8);

    Bytes file = header;
    PutBytes(file, kDataGuid, 16);
    PutLE(file, 50 + packets_.size() * kPacketSize, 8);
    PutLE(file, 0x1111, 16);
    PutLE(file, packets_.size(), 8);
    PutLE(file, 0x0101, 2);
    for (const AsfPacketSpec& p : packets_) {
      Bytes pk = Packet(p);
      if (pk.empty()) return Bytes();
      file.insert(file.end(), pk.begin(), pk.end());
    }
    WriteLE(file.data() + 30 + 40, file.size(), 8);
    return file;
  }

 private:
  static size_t Stream(bool video) { return 78 + (video ? 51 : 18); }

  static Bytes StreamProperties(bool video, int number) {
    using namespace asf;
    Bytes o;
    PutBytes(o, kStreamPropertiesGuid, 16);
    PutLE(o, Stream(video), 8);
    PutBytes(o, video ? kVideoStreamGuid : kAudioStreamGuid, 16);
    PutLE(o, 0, 16);
    PutLE(o, 0, 8);
    PutLE(o, video ? 51 : 18, 4);
    PutLE(o, 0, 4);
    PutLE(o, uint64_t(number), 2);
    PutLE(o, 0, 4);
    if (video) {
      PutLE(o, 176, 4);
      PutLE(o, 144, 4);
      o.push_back(2);
      PutLE(o, 40, 2);
      PutLE(o, 40, 4);
      PutLE(o, 176, 4);
      PutLE(o, 144, 4);
      PutLE(o, 1, 2);
      PutLE(o, 24, 2);
      for (char c : std::string("DVR ")) o.push_back(uint8_t(c));
      PutLE(o, 0, 20);
    } else {
      PutLE(o, 0x50, 2);
      PutLE(o, 2, 2);
      PutLE(o, 44100, 4);
      PutLE(o, 8000, 4);
      PutLE(o, 1, 2);
      PutLE(o, 16, 2);
      PutLE(o, 0, 2);
    }
    return o;
  }

  // Error correction data, then several payloads with a byte of padding
  // length; property flags as ffmpeg writes them.
  static Bytes Packet(const AsfPacketSpec& p) {
    Bytes b = {0x82, 0x00, 0x00, 0x09, 0x5D, 0x00};
    PutLE(b, p.sendTime, 4);
    PutLE(b, p.duration, 2);
    b.push_back(uint8_t(0x80 | p.payloads.size()));
    for (const AsfPayloadSpec& pl : p.payloads) {
      b.push_back(uint8_t(pl.stream | (pl.key ? 0x80 : 0)));
      b.push_back(uint8_t(pl.object));
      if (pl.compressed) {
        PutLE(b, pl.time, 4);
        b.push_back(1);
        b.push_back(pl.delta);
        Bytes subs;
        for (const Bytes& s : pl.subPayloads) {
          subs.push_back(uint8_t(s.size()));
          subs.insert(subs.end(), s.begin(), s.end());
        }
        PutLE(b, subs.size(), 2);
        b.insert(b.end(), subs.begin(), subs.end());
      } else {
        PutLE(b, pl.offset, 4);
        b.push_back(8);
        PutLE(b, pl.objectSize ? pl.objectSize : pl.data.size(), 4);
        PutLE(b, pl.time, 4);
        PutLE(b, pl.data.size(), 2);
        b.insert(b.end(), pl.data.begin(), pl.data.end());
      }
    }
    if (b.size() > kPacketSize) return Bytes();  // the test laid out too much
    b[5] = uint8_t(kPacketSize - b.size());
    b.resize(kPacketSize, 0);
    return b;
  }

  std::vector<AsfPacketSpec> packets_;
};

// Twelve pictures 40 ms apart in GOPs of three (I P P), each in its own
// packet with a compressed audio payload; the audio comes before the video
// in the packets of I-pictures. Picture 6 is split over packets 6 and 7 so
// that its picture header lies in the second fragment.
inline Bytes SampleRecording() {
  AsfFileBuilder b;
  for (uint32_t n = 0; n < 12; ++n) {
    AsfPacketSpec p;
    p.sendTime = 40 * n;
    p.duration = 40;
    const bool intra = n % 3 == 0;
    AsfPayloadSpec video;
    video.stream = 1;
    video.key = intra;
    video.object = n;
    video.time = 3000 + 40 * n;
    video.data = Picture(intra ? 1 : 2, int(n % 3));
    AsfPayloadSpec audio;
    audio.stream = 2;
    audio.compressed = true;
    audio.object = 100 + 2 * n;
    audio.time = 3000 + 40 * n - 10;
    audio.delta = 20;
    audio.subPayloads = {Bytes(10, uint8_t(n)), Bytes(10, uint8_t(n))};
    if (n == 6) {
      AsfPayloadSpec first = video;
      first.objectSize = uint32_t(video.data.size());
      first.data.resize(25);
      p.payloads = {audio, first};
    } else if (n == 7) {
      AsfPayloadSpec rest;
      rest.stream = 1;
      rest.object = 6;
      rest.offset = 25;
      rest.time = 3240;
      const Bytes whole = Picture(1, 0);
      rest.objectSize = uint32_t(whole.size());
      rest.data = Bytes(whole.begin() + 25, whole.end());
      p.payloads = {rest, video, audio};
    } else if (intra) {
      p.payloads = {audio, video};
    } else {
      p.payloads = {video, audio};
    }
    b.Add(p);
  }
  return b.Build();
}

}  // namespace tess::testing
