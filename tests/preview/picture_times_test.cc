// The picture index's time rule on walked pictures, without a file.
#include <gtest/gtest.h>

#include <vector>

#include "preview/mpeg_picture_index.h"

namespace tess::preview {
namespace {

// A negative pts stands for a picture without a stamp: hasPts is false and pts is set to 0.
WalkedPicture At(int gop, int temporalReference, int64_t pts = -1) {
  WalkedPicture p;
  p.gop = gop;
  p.temporalReference = temporalReference;
  p.hasPts = pts >= 0;
  p.pts = pts < 0 ? 0 : pts;
  return p;
}

TEST(PictureTimes, GopBasesFromStampsOrFollowingOn) {
  struct Case {
    const char* what;
    std::vector<WalkedPicture> walked;  // file order
    // With 0 the pictures of a GOP share its time: the next GOP's stamp, 270000 - 180000 = 90000
    // ticks later, gives 10000000.
    double frameRate;
    // In file order, like walked. At the NTSC rate the stamp 3003 rounds to 333667 and the next
    // picture to 667333, so their difference is 333666, not 333667.
    std::vector<int64_t> times;  // 100 ns from the first picture shown
    // In 90 kHz ticks. A stamp of 97200 on temporal reference 2 puts the base at 97200 - 2 * 3600
    // = 90000.
    int64_t originPts;
  };
  // At 25 fps a frame is 400000 units or 3600 ticks.
  const Case cases[] = {
      {"the stamp of a later picture sets its GOP's base",
       {At(1, 2, 90000 + 2 * 3600), At(1, 0), At(1, 1)},
       25.0,
       {800000, 0, 400000},
       90000},
      {"a GOP without a stamp follows on from the last one's pictures",
       {At(1, 2, 97200), At(1, 0), At(1, 1), At(2, 1), At(2, 0)},
       25.0,
       {800000, 0, 400000, 1600000, 1200000},
       90000},
      {"the first stamp of a GOP counts, not the second", {At(1, 0, 9000), At(1, 1, 900000)}, 25.0, {0, 400000}, 9000},
      {"a stream without any stamp starts at nought", {At(0, 1), At(0, 0), At(1, 0)}, 25.0, {400000, 0, 800000}, 0},
      {"at an NTSC rate each time rounds before the first is taken off",
       {At(0, 0, 3003), At(0, 1), At(0, 2)},
       30000.0 / 1001.0,
       {0, 333666, 667333},
       3003},
      {"without a frame rate a GOP's pictures share its time",
       {At(0, 0, 180000), At(0, 3), At(1, 0, 270000)},
       0.0,
       {0, 0, 10000000},
       180000},
  };
  for (const Case& c : cases) {
    int64_t origin = -1;
    std::vector<IndexedPicture> pictures = TimePictures(c.walked, c.frameRate, &origin);
    // Stops the test here, since the loop below indexes c.times by the pictures returned.
    ASSERT_EQ(pictures.size(), c.times.size()) << c.what;
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i].time, c.times[i]) << c.what << ", picture " << i;
    EXPECT_EQ(origin, c.originPts) << c.what;
  }
}

}  // namespace
}  // namespace tess::preview
