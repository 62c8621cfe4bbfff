// Programs started together on a fresh account: the first run's default
// settings appear whole or not at all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> d = PathExists(path) ? ReadFile(path) : std::vector<uint8_t>{};
  return std::string(d.begin(), d.end());
}

TEST(FirstRunCli, TwentyProgramsAtOnceNeverSeePartOfTheDefaults) {
  TempDir config, work;
  const std::string settings = config / "tessaline/registry.ini";
  std::vector<int> pids;
  for (int i = 0; i < 20; ++i) {
    // Each its own state directory; the settings are shared. The job
    // itself fails at once (no such file): only the start-up matters.
    const std::string state = work / ("state" + std::to_string(i));
    int pid = SpawnDetached({CliPath(), work / "missing.bin"},
                            {"XDG_CONFIG_HOME=" + config.path(), "XDG_STATE_HOME=" + state});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Every state of the file another program could read while they start.
  std::vector<std::string> seen;
  for (size_t running = pids.size(); running > 0;) {
    std::string text = ReadText(settings);
    if (!text.empty() && (seen.empty() || seen.back() != text)) seen.push_back(text);
    for (int& pid : pids) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        pid = 0;
        --running;
      }
    }
  }
  const std::string final = ReadText(settings);
  for (const char* line : {"[Software\\Tessaline\\FOURCC_alias]", "DX50=sz:DIVX", "CRAM=sz:MSVC", "YUY2=sz:IV41",
                           "UYVY=sz:IV41", "YV12=sz:IV41", "Version=sz:4.0", "CreateRAIDSegments=dword:00000000",
                           "UseDefaultDshowOnPreview=dword:00000001", "ForceToType2DVAVI_Format=dword:00000000"})
    EXPECT_TRUE(Contains(final, line)) << line << "\n" << final;
  for (const std::string& text : seen) EXPECT_EQ(text, final);
}

}  // namespace
}  // namespace tess::testing
