// The cut's trimming rule: of a GOP held back at the segment's end, only
// frames that show as one unbroken range after those already copied are
// copied; the rest are re-encoded.

#include "media/smart_cut.h"

#include "media/bitstream.h"

#include <gtest/gtest.h>

#include <vector>

namespace tess {
namespace {

TEST(SmartCut, HeldFramesAreCopiedOnlyAsAnUnbrokenDisplayRange) {
  struct Case {
    const char* what;
    std::vector<int64_t> shown;  // display indices in decode order
    int64_t copiedMax;
    size_t kept;
  } cases[] = {
      {"nothing held", {}, 9, 0},
      {"a keyframe alone", {10}, 9, 1},
      {"I P B B: whole", {10, 13, 11, 12}, 9, 4},
      {"I P B: the P's last B-frame is past the end", {10, 13, 11}, 9, 1},
      {"I P: both B-frames are past the end", {10, 13}, 9, 1},
      {"a gap right after what was copied", {11, 12}, 9, 0},
      {"I P B B P B: the second P loses a B-frame", {10, 13, 11, 12, 16, 14}, 9, 4},
      {"a pyramid I P B b b: whole", {10, 14, 12, 11, 13}, 9, 5},
      {"a pyramid cut inside: I P B b", {10, 14, 12, 11}, 9, 1},
      {"the first GOP of the copy", {0, 3, 1, 2}, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CopyableHeldCount(c.shown, c.copiedMax), c.kept);
  }
}

// The VOP header fields that tell a packed B-frame's placeholder from a
// frame that is not coded: bytes as XviD writes them at 25 ticks a second.
TEST(Mpeg4Vop, CodingTypeTimeAndCodedFlag) {
  Mpeg4Vol vol;
  vol.valid = true;
  vol.timeIncrementResolution = 25;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    PictureKind kind;
    int codingType, modulo, increment, vops;
    size_t secondVop;
  } cases[] = {
      {"a P-VOP", {0, 0, 1, 0xb6, 0x51, 0xe0, 0x82, 0x14}, PictureKind::Predicted, 1, 0, 3, 1, 0},
      {"not coded, at the P's time", {0, 0, 1, 0xb6, 0x51, 0xcf}, PictureKind::NotCoded, 1, 0, 3, 1, 0},
      {"a B-VOP with every block skipped",
       {0, 0, 1, 0xb6, 0x90, 0xe0, 0xc4, 0xbf},
       PictureKind::Bidirectional,
       2,
       0,
       1,
       1,
       0},
      {"a second later", {0, 0, 1, 0xb6, 0x68, 0xb0, 0x11, 0xff}, PictureKind::Predicted, 1, 1, 2, 1, 0},
      {"packed: a P and its B",
       {0, 0, 1, 0xb6, 0x51, 0xe0, 0x43, 0xff, 0, 0, 1, 0xb6, 0x90, 0xe0, 0xc4, 0xbf},
       PictureKind::Predicted,
       1,
       0,
       3,
       2,
       8},
      {"cut inside the time", {0, 0, 1, 0xb6, 0x51}, PictureKind::Unknown, 1, -1, -1, 1, 0},
  };
  for (const Case& c : cases) {
    const Mpeg4Packet p = ParseMpeg4Packet(c.bytes.data(), c.bytes.size(), &vol, true);
    EXPECT_EQ(p.kind, c.kind) << c.what;
    EXPECT_EQ(p.codingType, c.codingType) << c.what;
    EXPECT_EQ(p.moduloTimeBase, c.modulo) << c.what;
    EXPECT_EQ(p.timeIncrement, c.increment) << c.what;
    EXPECT_EQ(p.vops, c.vops) << c.what;
    EXPECT_EQ(p.secondVop, c.secondVop) << c.what;
  }
}

}  // namespace
}  // namespace tess
