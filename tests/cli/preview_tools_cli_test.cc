// The terminal program's --find and --grab on a small ffmpeg-made clip.
#include <gtest/gtest.h>

#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/preview/preview_fixtures.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// Runs the terminal program as a separate process against a generated clip and checks its exit
// code and both output streams. SetUp makes the clip anew for each test, and without ffmpeg the
// test is skipped before its body runs. Cli then starts the program with its config and state
// directories pointed at the isolated home, so a user's own settings stay out of the results. Exit
// codes tell outcomes apart: 0 for success, 1 for nothing found or no capture, 2 for bad usage.
class PreviewToolsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    clip_ = dir_ / "solid.mpg";
    ASSERT_EQ(MakeMedia(clip_, SolidMpegArgs()), "");
  }
  CommandResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), CliPath());
    return RunCommand(args, {"XDG_CONFIG_HOME=" + home_.dir().path(), "XDG_STATE_HOME=" + home_.dir().path()});
  }
  TempDir dir_;
  IsolatedHome home_;
  std::string clip_;
};

TEST_F(PreviewToolsCli, FindPrintsThePositionOrSaysNothingWasFound) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    // An empty string is found at position 0 of any text, so rows with "" here leave standard
    // error unchecked.
    std::string err;  // contained in standard error
  };
  // Black from 1.2 s (frame 30) to 2.0 s; the clip is 4 s long.
  const Case cases[] = {
      {{"--find=black"}, 0, "0:01.2000  -  30\n", ""},
      {{"--find=BLACK", "--at=4", "--reverse"}, 0, "0:01.9600  -  49\n", ""},
      {{"--find", "black", "--at", "1.2"}, 0, "0:01.2000  -  30\n", "The current frame is a target frame.\n"},
      {{"--find=black", "--at=2"}, 1, "", "No further target frames detected in this direction"},
      {{"--find=keyframe"}, 0, "0:00.0000  -  0\n", "The current frame is a keyframe.\n"},
  };
  // Times and frames agree at 25 per second: 1.2 s * 25 = 30, and the reverse search from 4 s
  // stops at 49 / 25 = 1.96 s, the last black frame before 2.0 s.
  for (const Case& c : cases) {
    std::vector<std::string> args = {clip_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = Cli(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(PreviewToolsCli, GrabWritesTheBitmapAndBadValuesAreUsageErrors) {
  CommandResult r = Cli({clip_, "--grab=0.4", "--out=" + (dir_ / "shot")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, dir_ / "shot.BMP\n");
  // 54 bytes of BMP headers plus 160 * 120 pixels of 3 bytes make 57654; a row is 480 bytes, a
  // multiple of four, so no padding is added.
  EXPECT_EQ(ReadFile(dir_ / "shot.BMP").size(), 54u + 160 * 120 * 3);
  // The file exists now: the default answer No keeps it and grabs nothing.
  r = Cli({clip_, "--grab=0.4", "--out=" + (dir_ / "shot.BMP")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Frame capture not performed."), std::string::npos) << r.err;

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{clip_, "--find=pink"},
                                                                            {clip_, "--find=black", "--at=-1"},
                                                                            {clip_, "--grab=1"},
                                                                            {clip_, "--grab=x", "--out=a"},
                                                                            {"--find=black"},
                                                                            {clip_, "--reverse"}}) {
    r = Cli(bad);
    EXPECT_EQ(r.exitCode, 2) << bad.back() << r.err;
  }
}

}  // namespace
}  // namespace tess::testing
