// The cut's trimming rule: of a GOP held back at the segment's end, only
// frames that show as one unbroken range after those already copied are
// copied; the rest are re-encoded.

#include "media/smart_cut.h"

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

}  // namespace
}  // namespace tess
