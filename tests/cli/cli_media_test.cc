// The terminal program and the media module: opened on the first media
// job, never at start-up, and missed with the media libraries' message.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/media/avi_fixtures.h"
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

}  // namespace
}  // namespace tess::testing
