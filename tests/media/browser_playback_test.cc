// Segments of a smart split played start to end in headless Chromium: one
// <video> element takes each in turn, and the page reports the "ended"
// event or the element's error, with the coded bytes the browser decoded,
// which must be every packet of the segment. A screenshot of the page is
// kept in the build tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/headless_browser.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// 4.8 s of 160x120 at 25 fps with a tone at 48 kHz, a keyframe every 12
// frames; the codec arguments follow.
std::vector<std::string> Clip(const std::vector<std::string>& codecs) {
  std::vector<std::string> a = {"ffmpeg", "-y",    "-v",       "error",
                                "-f",     "lavfi", "-i",       "testsrc2=size=160x120:rate=25",
                                "-f",     "lavfi", "-i",       "sine=frequency=440:sample_rate=48000",
                                "-t",     "4.8",   "-pix_fmt", "yuv420p"};
  a.insert(a.end(), codecs.begin(), codecs.end());
  return a;
}

const std::vector<std::string> kH264Aac = {
    "-c:v", "libx264", "-profile:v",   "high",
    "-bf",  "3",       "-x264-params", "b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0",
    "-c:a", "aac",     "-b:a",         "64k"};
const std::vector<std::string> kVp9Opus = {"-c:v",     "libvpx-vp9", "-g", "12",   "-b:v",    "300k", "-deadline",
                                           "realtime", "-cpu-used",  "8",  "-c:a", "libopus", "-b:a", "64k"};

enum class Cutter { kOurs, kFfmpegSegments };

struct PlayCase {
  const char* name;
  const char* ext;
  const std::vector<std::string>* codecs;
  Cutter cutter;
};

std::string SegmentName(const std::string& dir, const std::string& ext, int n) {
  char num[16];
  std::snprintf(num, sizeof num, "_%04d.", n);
  return dir + "/source" + num + ext;
}

// Coded bytes of the first stream of a type ("v", "a") of path.
int64_t PacketBytes(const std::string& path, const std::string& type) {
  const CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", type + ":0", "-show_entries",
                                      "packet=size", "-of", "csv=p=0", path});
  int64_t sum = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) sum += std::atoll(line.c_str());
  return sum;
}

double Duration(const std::string& path) {
  return std::atof(
      RunCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}).out.c_str());
}

// Distinct grey levels of a picture: a page that shows no video has one.
size_t GreyLevels(const std::string& png) {
  const CommandResult r =
      RunCommand({"ffmpeg", "-v", "error", "-i", png, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return std::set<char>(r.out.begin(), r.out.end()).size();
}

// Every part plays from its start to its end: the ended event, no error,
// its duration, and every coded byte of its video and sound decoded.
void ExpectPlayedToTheEnd(const std::vector<std::string>& parts, const std::string& screenshot) {
  // A loaded machine can take long to start the browser; playing takes
  // half the parts' length at twice real time.
  double seconds = 0;
  for (const std::string& p : parts) seconds += Duration(p);
  const BrowserRun run = PlayInChromium(parts, screenshot, 2.0, 90 + int(seconds));
  ASSERT_TRUE(run.ok) << run.why;
  for (const PlayedFile& p : run.played) {
    SCOPED_TRACE(p.file);
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_NEAR(p.duration, Duration(p.file), 0.05);
    EXPECT_NEAR(p.position, p.duration, 0.05);
    EXPECT_EQ(p.videoBytes, PacketBytes(p.file, "v")) << "the video did not play to its end";
    EXPECT_EQ(p.audioBytes, PacketBytes(p.file, "a")) << "the sound did not play to its end";
  }
  EXPECT_GT(GreyLevels(screenshot), 20u) << screenshot << " shows no picture";
}

class BrowserPlayback : public ::testing::TestWithParam<PlayCase> {};

TEST_P(BrowserPlayback, SegmentsPlayFromStartToEnd) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  if (ChromiumPath().empty()) GTEST_SKIP() << "chromium is not installed";
  const PlayCase& c = GetParam();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / (std::string("source.") + c.ext);
  std::string why;
  ASSERT_TRUE(RunFfmpegStored(Clip(*c.codecs), src, &why)) << why;
  if (c.cutter == Cutter::kOurs) {
    const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 3 - 4);
    const CommandResult r = RunCommand({CliPath(), src, "--mode=vid", size});
    if (r.exitCode != 0 && std::string(c.ext) == "webm" && Contains(r.err, "cannot yet cut"))
      GTEST_SKIP() << "the smart split refuses WebM: " << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
  } else {
    const CommandResult r =
        RunCommand({"ffmpeg", "-v", "error", "-i", src, "-map", "0", "-c", "copy", "-f", "segment", "-segment_time",
                    "1.5", "-reset_timestamps", "1", "-segment_start_number", "0", dir / "source_%04d." + c.ext});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::vector<std::string> parts;
  while (PathExists(SegmentName(dir.path(), c.ext, int(parts.size()))))
    parts.push_back(SegmentName(dir.path(), c.ext, int(parts.size())));
  ASSERT_GE(parts.size(), 3u);

  const std::string shots = std::string(TESS_BINARY_DIR) + "/test-screenshots";
  std::filesystem::create_directories(shots);
  ExpectPlayedToTheEnd(parts, shots + "/browser-" + c.name + ".png");
}

INSTANTIATE_TEST_SUITE_P(, BrowserPlayback,
                         ::testing::Values(PlayCase{"h264_aac_mp4", "mp4", &kH264Aac, Cutter::kOurs},
                                           PlayCase{"vp9_opus_webm", "webm", &kVp9Opus, Cutter::kOurs},
                                           // Keyframe cuts by ffmpeg, while our WebM route is missing.
                                           PlayCase{"vp9_opus_webm_by_ffmpeg", "webm", &kVp9Opus,
                                                    Cutter::kFfmpegSegments}),
                         [](const ::testing::TestParamInfo<PlayCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tess::testing
