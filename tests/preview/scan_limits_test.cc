// Positions, lengths and picture sizes at the edges of their types: the
// tools refuse or clamp them, never overflow (the sanitizer build aborts on
// the first signed overflow).
#include <gtest/gtest.h>

#include <cstdint>

#include "preview/frame_scan.h"
#include "preview/preview_source.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::preview {
namespace {

struct QuietProgress : ScanProgress {
  void ShowPosition(int64_t) override {}
  bool Poll() override { return false; }
};

TEST(ScanLimits, PositionsAndLengthsBeyondTheRangeOfTimesDoNotOverflow) {
  tess::testing::TempDir dir;
  ScanSource src;
  src.path = dir / "absent.avi";  // the bounds are worked out before the file is read
  src.pictureWidth = 160;
  src.pictureHeight = 120;
  src.pictureArea = 160 * 120;
  src.frameDuration = 400'000;
  struct Case {
    bool forward;
    int64_t position, defaultStart, defaultStop;
  };
  const Case cases[] = {
      // A header length FFmpeg cannot convert comes back as INT64_MIN.
      {true, 10'000'000, 0, INT64_MIN},
      {true, INT64_MAX, 0, INT64_MAX},
      {false, INT64_MIN + 1, INT64_MIN, INT64_MAX},
      {false, INT64_MAX, INT64_MIN, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + (c.forward ? " forward" : " reverse"));
    tess::testing::ScriptedFrontEnd ui;
    QuietProgress progress;
    DetectRequest req;
    req.type = FrameType::Black;
    req.forward = c.forward;
    req.position = c.position;
    req.defaultStart = c.defaultStart;
    req.defaultStop = c.defaultStop;
    EXPECT_EQ(DetectFrame(ui, src, req, progress), std::nullopt);
    EXPECT_EQ(ui.messages().size(), 1u) << ui.Dump();
  }
}

TEST(ScanLimits, APictureTooLargeToHoldHasNoArea) {
  EXPECT_EQ(PictureArea(160, 120), 19200);
  EXPECT_EQ(PictureArea(0, 120), 0);
  EXPECT_EQ(PictureArea(-160, 120), 0);
  EXPECT_EQ(PictureArea(65536, 65536), 0);  // 2^32 pixels
  EXPECT_EQ(PictureArea(30000, 30000), 0);  // fits an int, its 3-byte frame does not
  PreviewSource huge;
  huge.width = 65536;
  huge.height = 65536;
  EXPECT_EQ(huge.Scan().pictureArea, 0);
}

}  // namespace
}  // namespace tess::preview
