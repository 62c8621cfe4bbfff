// The terminal program's --find and --grab on a small ffmpeg-made clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "tests/media/dvrms_fixture.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/preview/preview_fixtures.h"
#include "tests/support/test_util.h"
#include "tests/support/writer_fixtures.h"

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

// The solid clip as MJPEG in AVI: a codec whose decoder makes the scaler
// warn on every frame.
std::vector<std::string> SolidMjpegAviArgs() { return SolidClipArgs("[0][1][2]concat=n=3:v=1:a=0", "mjpeg", "avi"); }

// The video stream header's length (dwLength of the first 'strh') set to
// frames.
void SetStreamLength(const std::string& path, uint32_t frames) {
  std::vector<uint8_t> d = ReadFile(path);
  const uint8_t tag[] = {'s', 't', 'r', 'h'};
  auto at = std::search(d.begin(), d.end(), std::begin(tag), std::end(tag));
  ASSERT_NE(at, d.end());
  const size_t length = static_cast<size_t>(at - d.begin()) + 8 + 32;
  ASSERT_LE(length + 4, d.size());
  for (int i = 0; i < 4; ++i) d[length + i] = static_cast<uint8_t>(frames >> (8 * i));
  WriteFile(path, d);
}

// A header that promises 2^31 frames, or a start far past the end, bounds
// nothing: every search ends with what the 4 s of frames give.
TEST_F(PreviewToolsCli, FindKeepsToTheFramesTheFileHolds) {
  const std::string damaged = dir_ / "damaged.avi";
  const std::string keyed = dir_ / "keyed.avi";
  ASSERT_EQ(MakeMedia(damaged, SolidMjpegAviArgs()), "");
  SetStreamLength(damaged, 0x7FFFFFFF);
  ASSERT_EQ(MakeMedia(keyed, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "4", "-c:v", "mpeg4", "-g",
                              "10", "-bf", "0", "-f", "avi"}),
            "");
  struct Case {
    std::string file;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;  // contained in standard error
  };
  const Case cases[] = {
      {damaged, {"--find=black"}, 0, "0:01.2000  -  30\n", ""},
      {damaged, {"--find=black", "--at=2"}, 1, "", "No further target frames detected in this direction"},
      {damaged, {"--find=black", "--reverse", "--at=1e9"}, 0, "0:01.9600  -  49\n", ""},
      {damaged, {"--find=keyframe", "--reverse", "--at=1e9"}, 0, "0:03.9600  -  99\n", ""},
      {damaged, {"--find=keyframe", "--at=1e9"}, 1, "", "No further keyframes detected in this direction"},
      {keyed, {"--find=keyframe", "--reverse", "--at=1e9"}, 0, "0:03.6000  -  90\n", ""},
      {keyed, {"--find=keyframe", "--at=1e9"}, 1, "", "No further keyframes detected in this direction"},
      {clip_, {"--find=black", "--reverse", "--at=1e9"}, 0, "0:01.9600  -  49\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.file + " " + c.args.back());
    CommandResult r = Cli(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // The libraries' own chatter (the scaler's warning on each MJPEG
    // frame) stays off the terminal.
    EXPECT_FALSE(Contains(r.err, "[swscaler")) << r.err;
    EXPECT_FALSE(Contains(r.err, "deprecated pixel format")) << r.err;
  }
}

// H.264 AVIs from ffmpeg (every picture intra) and GStreamer's avimux
// (B-frames): the answers are the frames ffmpeg's decoder counts as black
// or faded, and the libraries say nothing on the terminal.
TEST_F(PreviewToolsCli, FindInH264AvisMatchesTheDecodedFrames) {
  std::vector<std::string> files = {dir_ / "intra.avi"};
  ASSERT_EQ(MakeMedia(files[0], SolidH264IntraAviArgs()), "");
  if (HaveGstElements({"y4mdec", "x264enc", "avimux"})) {
    files.push_back(dir_ / "gst.avi");
    ASSERT_EQ(MakeByShell(GstFromFfmpeg(SolidY4mArgs(), kGstX264AviPipeline), files[1]), "");
  }
  auto position = [](int frame) {
    char text[64];
    std::snprintf(text, sizeof text, "0:%07.4f  -  %d\n", frame / 25.0, frame);
    return std::string(text);
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    auto frames = DecodeBottomUp(file, 160, 120);
    ASSERT_EQ(frames.size(), 100u);
    std::vector<int> black, fade;
    for (int i = 0; i < 100; ++i) {
      if (IsTargetFrame(frames[i], 160, 120, true)) black.push_back(i);
      if (IsTargetFrame(frames[i], 160, 120, false)) fade.push_back(i);
    }
    ASSERT_FALSE(black.empty());
    auto firstFadeAfter = std::find_if(fade.begin(), fade.end(), [&](int f) { return f > black.back(); });
    ASSERT_NE(firstFadeAfter, fade.end());
    const struct {
      std::vector<std::string> args;
      std::string out;
    } cases[] = {
        {{"--find=black"}, position(black.front())},
        {{"--find=black", "--reverse", "--at=4"}, position(black.back())},
        {{"--find=fade", "--at=" + std::to_string((black.back() + 1) / 25.0)}, position(*firstFadeAfter)},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args = {file};
      args.insert(args.end(), c.args.begin(), c.args.end());
      CommandResult r = Cli(args);
      EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.err;
      EXPECT_EQ(r.out, c.out) << c.args[0];
      EXPECT_FALSE(HasLibraryLines(r.err)) << r.err;
    }
  }
}

// Past the last frame there is nothing to save, in every format, even where
// the decoder hands over pictures without times (H.264 with B-frames in
// AVI, MPEG-2 in DVR-MS); the last frame itself is still saved.
TEST_F(PreviewToolsCli, GrabPastTheLastFrameRefusesForEveryFormat) {
  const std::string avi = dir_ / "bframes.avi";
  const std::string dvrms = dir_ / "recording.dvr-ms";
  ASSERT_EQ(MakeMedia(avi, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "4", "-c:v", "libx264", "-bf",
                            "2", "-f", "avi"}),
            "");
  std::string why;
  ASSERT_TRUE(MakeDvrMsRecording(dvrms, 4, &why)) << why;
  for (const std::string& file : {avi, dvrms, clip_}) {
    for (const char* at : {"4", "4.5", "600"}) {
      SCOPED_TRACE(file + " at " + at);
      const std::string shot = dir_ / "past";
      CommandResult r = Cli({file, std::string("--grab=") + at, "--out=" + shot});
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.err, "tessaline-cli: Frame capture not performed.\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(PathExists(shot + ".BMP"));
    }
    const std::string last = dir_ / "last";
    CommandResult r = Cli({file, "--grab=3.9", "--out=" + last});
    EXPECT_EQ(r.exitCode, 0) << file << r.err;
    EXPECT_TRUE(PathExists(last + ".BMP")) << file;
    std::remove((last + ".BMP").c_str());
  }
}

// The name is the user's own, yet it reaches the terminal: its control
// bytes are shown, not obeyed; the file keeps the name as given.
TEST_F(PreviewToolsCli, GrabPrintsItsFileNameEscaped) {
  const std::string name = dir_ / "shot\x1b[2J\rx";
  CommandResult r = Cli({clip_, "--grab=0.4", "--out=" + name});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, dir_ / "shot\\x1b[2J\\x0dx.BMP\n");
  EXPECT_EQ(FirstControlByte(r.out), std::string::npos);
  EXPECT_TRUE(PathExists(name + ".BMP"));
}

}  // namespace
}  // namespace tess::testing
