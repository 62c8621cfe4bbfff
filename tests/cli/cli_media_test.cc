// The terminal program and the media module: opened on the first media
// job, never at start-up, and missed with the media libraries' message.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/media/avi_fixtures.h"
#include "tests/media/dv_fixture.h"
#include "tests/media/dvrms_fixture.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

TEST(CliMedia, SmartSplitOfAnAviLoadsTheModuleOnDemand) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "clip.avi";
  ASSERT_TRUE(MakeAviFixture(AviFixtures()[0], src, 3));
  const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 3);

  CommandResult r = RunCommand({CliPath(), src, "--mode=vid", size});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Contains(r.err, "error:")) << r.err;
  EXPECT_TRUE(PathExists(dir / "clip_0000.avi"));
  EXPECT_TRUE(PathExists(dir / "clip_0002.avi"));
  EXPECT_EQ(Decode(dir / "clip_0002.avi").complaints, 0);

  // Start-up maps none of the media libraries.
  r = RunCommand({CliPath(), "--version"}, {"LD_DEBUG=libs"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Contains(r.err, "libtessaline-core")) << "the loader reported nothing";
  EXPECT_FALSE(Contains(r.err, "libavcodec")) << r.err;
  EXPECT_FALSE(Contains(r.err, "libtessaline-media")) << r.err;

  // Without the module beside it the program names the missing libraries.
  TempDir bin;
  const std::string copy = bin / "tessaline-cli";
  WriteFile(copy, ReadFile(CliPath()));
  ::chmod(copy.c_str(), 0755);
  const std::string other = dir / "other.avi";
  WriteFile(other, ReadFile(src));
  r = RunCommand({copy, other, "--mode=vid", size});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.err, "The FFmpeg media libraries (libavformat 59 or later) must be installed to split"))
      << r.err;
  EXPECT_FALSE(PathExists(dir / "other_0000.avi"));
}

// An edit reports the clip it wrote: span, frames decoded from it and its
// size, never the source's size or a segment size. A DVR-MS copy counts
// packets, so its report has no frame count.
TEST(CliMedia, EditReportsTheClipItWrote) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string avi = dir / "clip.avi", dv = dir / "dv.avi", dvrms = dir / "rec.dvr-ms";
  ASSERT_TRUE(MakeAviFixture(AviFixtures()[0], avi, 6));
  ASSERT_TRUE(MakeDvFixture({"dv_clip", true, 48000, 1, false, 4}, dv));
  ASSERT_TRUE(MakeDvrMsRecording(dvrms, 8));
  const struct {
    const std::string& src;
    const char* option;
    const char* span;
    bool frames;
  } rows[] = {{avi, "--edittime=1.3,3.7", "from 1.300 s to 3.700 s", true},
              {avi, "--editframe=25,75", "from 1.000 s to 3.000 s", true},
              {dv, "--editframe=10,60", "from 0.400 s to 2.400 s", true},
              {dvrms, "--edittime=2,6", "from 2.000 s to 6.000 s", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.src + " " + row.option);
    const std::string ext = row.src.substr(row.src.rfind('.'));
    const std::string clip = row.src.substr(0, row.src.rfind('.')) + "_0000" + ext;
    ::unlink(clip.c_str());
    CommandResult r = RunCommand({CliPath(), row.src, "--mode=vid", row.option});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string head = row.src + ": clip " + row.span + ", ";
    if (row.frames) {
      const int64_t frames = DecodedFrames(clip);
      ASSERT_GT(frames, 0);
      head += std::to_string(frames) + " frames, ";
    }
    head += std::to_string(ReadFile(clip).size()) + " bytes (";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, ", file " + clip + "\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "segment")) << r.out;
  }
}

// Re-encoded H.264 and HEVC runs (B-frames, cuts between keyframes) come
// out the same on every run, however many CPUs the machine has: in AVI and
// through the container route (MP4: Matroska draws a new segment id for
// every file, as its format asks). On one CPU a segment's tail run is
// encoded inline, on more on a thread of its own beside the head.
TEST(CliMedia, SmartSplitsAreTheSameBytesEveryRun) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  const std::vector<std::string> lavfi = {"ffmpeg", "-y",    "-v",       "error",
                                          "-f",     "lavfi", "-i",       "testsrc2=size=160x120:rate=25",
                                          "-t",     "4",     "-pix_fmt", "yuv420p"};
  const struct {
    const char* name;
    std::vector<std::string> codec;  // empty: the AVI fixture
  } rows[] = {
      {"clip.avi", {}},
      {"clip.mp4", {"-c:v", "libx264", "-bf", "3", "-g", "12"}},
      {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "keyint=12:bframes=3:log-level=error"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / row.name;
    if (row.codec.empty()) {
      ASSERT_TRUE(MakeAviFixture(AviFixtures()[2], src, 6));
    } else {
      std::vector<std::string> args = lavfi;
      args.insert(args.end(), row.codec.begin(), row.codec.end());
      ASSERT_TRUE(RunFfmpegStored(args, src));
    }
    const std::string stem = src.substr(0, src.rfind('.')), ext = src.substr(src.rfind('.'));
    const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 4);
    std::vector<std::vector<uint8_t>> first;
    for (const char* cpus : {"0", "0-3"}) {
      SCOPED_TRACE(cpus);
      CommandResult r = RunCommand({"taskset", "-c", cpus, CliPath(), src, "--mode=vid", size, "-y"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::vector<std::vector<uint8_t>> segments;
      for (int k = 0; PathExists(stem + "_000" + std::to_string(k) + ext); ++k)
        segments.push_back(ReadFile(stem + "_000" + std::to_string(k) + ext));
      ASSERT_GE(segments.size(), 3u);
      if (first.empty())
        first = segments;
      else
        EXPECT_TRUE(first == segments) << "the second run wrote other bytes";
    }
  }
}

}  // namespace
}  // namespace tess::testing
