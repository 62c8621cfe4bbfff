// The MPEG-1 smart split through the terminal program, where another
// program acts on its files while it runs.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/mpeg/mpeg_builder.h"
#include "tests/support/child_hold.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::TempDir;

// A source cut short after the cuts were planned gives no short set that
// looks complete: the split fails as the standard split does, and its
// segments go.
TEST(CliMpeg, SourceThatShrinksWhileSegmentsAreWrittenFailsTheSplit) {
  TempDir dir;
  const std::string source = dir / "x.mpg", out = dir / "split.err";
  testing::StreamLayout layout;
  layout.gopInterval = 200000;
  const testing::Bytes stream = testing::MakeStream(16u << 20, layout);
  testing::WriteFile(source, stream);
  // Held as it is about to make its fourth segment, past the blocks it reads ahead.
  const pid_t pid = testing::SpawnDetached(
      {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", out, testing::CliPath(), source, "--mode=vid", "--size=1024"},
      testing::HoldAtOpenEnv("/x_0003.mpg"));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(testing::WaitUntilHeld(pid, &status)) << "the split ended before its fourth segment";
  EXPECT_EQ(::truncate(source.c_str(), 2 << 20), 0);
  testing::LetGo(pid);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto err = testing::ReadFile(out);
  const std::string text(err.begin(), err.end());
  EXPECT_TRUE(testing::Contains(text, "tessaline-cli: error: Read error on file: " + source +
                                          " - unexpected end of file\nSplit process can not continue"))
      << text;
  EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"split.err", "x.mpg"}));
}

}  // namespace
}  // namespace tess
