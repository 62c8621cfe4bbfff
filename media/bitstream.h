#pragma once
// What a smart cut reads from the video bitstream itself: picture types,
// keyframes and display order, and the decoder headers (MPEG-4 VOL,
// H.264 SPS/PPS) that must stand in front of every run of copied frames.
// Every read is checked against the bytes given.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tess {

enum class PictureKind { Intra, Predicted, Bidirectional, Sprite, NotCoded, Unknown };

// MPEG-4 part 2 video object layer: the coding tools an encoder of the
// same stream must use.
struct Mpeg4Vol {
  bool valid = false;
  bool lowDelay = false;
  bool lowDelaySet = false;
  int timeIncrementResolution = 0;
  bool fixedVopRate = false;
  int fixedVopTimeIncrement = 0;
  int width = 0, height = 0;
  bool interlaced = false;
  bool mpegQuant = false;
  bool quarterPel = false;
  bool hasIntraMatrix = false, hasInterMatrix = false;
  uint16_t intraMatrix[64] = {};  // zigzag order as coded
  uint16_t interMatrix[64] = {};
  int timeIncrementBits() const;
};

// Parses the VOL header found in data (after a 00 00 01 2x start code).
bool ParseMpeg4Vol(const uint8_t* data, size_t size, Mpeg4Vol& vol);

struct Mpeg4Packet {
  int vops = 0;                             // VOP start codes in the packet (1 or 2 when counted)
  PictureKind kind = PictureKind::Unknown;  // of the first VOP
  bool hasVol = false;                      // a VOL header precedes the first VOP
  size_t firstVop = 0;                      // offset of the first VOP start code
  size_t secondVop = 0;                     // of the second, when counted (a packed B-frame); 0 for none
  // The first VOP's time, with a vol: whole seconds since the previous
  // anchor and the ticks into the second; -1 when unknown.
  int moduloTimeBase = -1;
  int timeIncrement = -1;
  int codingType = -1;  // vop_coding_type of the first VOP: 0 I, 1 P, 2 B, 3 S
};
// vol (may be null) lets a not-coded VOP be told apart and gives its time.
// Without countVops the scan ends at the first VOP.
Mpeg4Packet ParseMpeg4Packet(const uint8_t* data, size_t size, const Mpeg4Vol* vol, bool countVops = false);

// The bytes before the first VOP start code when they hold a VOL header
// (the decoder headers of a stream); empty otherwise.
std::vector<uint8_t> Mpeg4Headers(const uint8_t* data, size_t size);

// H.264 in Annex B byte-stream form.
struct H264Sps {
  bool valid = false;
  int id = 0;
  bool separateColourPlane = false;
  int log2MaxFrameNum = 4;
  int pocType = 0;
  int log2MaxPocLsb = 4;
  bool frameMbsOnly = true;
};

struct H264Picture {
  bool hasSlice = false;
  bool idr = false;
  bool recoveryPoint = false;
  bool reference = false;
  int sliceType = -1;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  bool hasSps = false;
  bool pocOrdered = false;  // poc gives the display order (type 0)
  int64_t poc = 0;          // full picture order count
  PictureKind kind = PictureKind::Unknown;
};

// Reads a stream's pictures in decode order, carrying SPS, PPS and the
// picture order count state from one packet to the next.
class H264Reader {
 public:
  // Takes SPS/PPS from extradata (Annex B or avcC).
  void AddExtradata(const uint8_t* data, size_t size);
  H264Picture Read(const uint8_t* data, size_t size);
  // The latest SPS and PPS NAL units, each with a 4-byte start code.
  std::vector<uint8_t> Headers() const;

 private:
  void Nal(const uint8_t* nal, size_t size, H264Picture& pic);
  H264Sps sps_;
  std::vector<uint8_t> spsBytes_, ppsBytes_;
  int64_t prevPocMsb_ = 0, prevPocLsb_ = 0;
};

// Of an H.264 SEI unit (its header byte on): the recovery_frame_cnt of
// its recovery point, -1 when it holds none or is cut short.
int H264RecoveryFrameCount(const uint8_t* nal, size_t size);
// Of an H.264 slice unit: its slice_type modulo 5 (2 I, 4 SI), -1 when cut
// short.
int H264SliceType(const uint8_t* nal, size_t size);

// MS-MPEG-4 (v2, v3): the picture type in the first bits of a frame.
PictureKind MsMpeg4PictureKind(const uint8_t* data, size_t size);

}  // namespace tess
