#pragma once
// One pass over an MPEG-1 program stream: its packs, the packets of its
// first video stream, and each picture start code in that stream with the
// pack it came from and the packet's presentation stamp. The walker reads
// only the bytes it is given; a caller streams a file through it in blocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tess {

// A picture start code of the video elementary stream.
struct WalkedPicture {
  int64_t packOffset = 0;  // the pack whose packet holds the start code
  int64_t offset = 0;      // the start code itself
  int temporalReference = 0;
  int codingType = 0;   // 1 I, 2 P, 3 B, 4 D
  int gop = 0;          // GOP start codes seen before it
  bool hasPts = false;  // the first picture that starts in a stamped packet
  int64_t pts = 0;      // that packet's 90 kHz stamp
  bool operator==(const WalkedPicture&) const = default;
};

// One packet of the video stream.
struct VideoPesEntry {
  int64_t packOffset = 0;
  int64_t payloadOffset = 0;  // file offset of the first payload byte
  uint32_t payloadLength = 0;
  int firstPicture = -1;  // index of the first picture starting in it
  bool operator==(const VideoPesEntry&) const = default;
};

struct PackWalk {
  std::vector<WalkedPicture> pictures;  // file order
  std::vector<VideoPesEntry> packets;
  std::vector<int64_t> packs;  // offset of every pack header
  int64_t end = 0;             // bytes walked
  int videoId = -1;            // the stream id of the video packets taken
  bool operator==(const PackWalk&) const = default;
};

class PackWalker {
 public:
  // videoId: the video stream to take (-1: the first one met).
  explicit PackWalker(int videoId = -1) : video_id_(videoId) {}
  // The largest unit the walk needs whole: a packet (6 + 65535 bytes).
  static constexpr size_t kMaxUnit = 6 + 65535;

  // Walks data, which lies at file offset base and continues where the last
  // call stopped. Until atEnd, a unit is taken only while kMaxUnit bytes are
  // left, so that none is cut; returns the bytes taken, the rest to be given
  // again with more after it. Once atEnd, everything is taken.
  size_t Feed(const uint8_t* data, size_t size, int64_t base, bool atEnd);
  // True once the walk has reached the end of the stream.
  bool done() const { return done_; }
  // The result so far; end is set by the caller.
  PackWalk& walk() { return walk_; }

 private:
  // Each step looks at the unit at pos and moves pos past it, or marks the
  // walk done; TakePacket is false when it needs more bytes first.
  void Resync(const uint8_t* data, size_t size, size_t& pos, bool atEnd);
  void TakePack(const uint8_t* data, size_t size, size_t& pos, int64_t base);
  bool TakePacket(const uint8_t* data, size_t size, size_t& pos, int64_t base, bool atEnd);
  void TakeVideoPayload(const uint8_t* data, size_t begin, size_t end, int64_t base);
  void ScanElementaryStream(VideoPesEntry& entry, bool packetHasPts, int64_t packetPts);

  PackWalk walk_;
  bool done_ = false;
  int64_t pack_offset_ = 0;
  int video_id_ = -1;
  int gop_ = 0;
  // The last bytes of the video elementary stream, so that a start code
  // split between two packets is found; each with its pack and offset.
  uint8_t carry_[5] = {};
  int64_t carry_pack_[5] = {};
  int64_t carry_offset_[5] = {};
  size_t carry_len_ = 0;
  std::vector<uint8_t> es_;
  std::vector<int64_t> es_pack_;
  std::vector<int64_t> es_offset_;
};

// Reads up to n bytes into buf; 0 at the end, -1 on a read error.
using WalkReader = std::function<int64_t(uint8_t* buf, size_t n)>;

// Streams the reader through a walker in blocks of `block` bytes; the
// reader's first byte lies at file offset start. False on a read error
// (walk then holds what was found before it). videoId as for PackWalker.
bool WalkProgramStream(const WalkReader& read, PackWalk& walk, size_t block = size_t(1) << 20, int64_t start = 0,
                       int videoId = -1);

}  // namespace tess
