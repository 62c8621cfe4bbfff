// The MPEG-1 smart split through the terminal program, where another
// program acts on its files while it runs.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/mpeg/mjpegtools_fixture.h"
#include "tests/mpeg/mpeg_builder.h"
#include "tests/mpeg/segment_checks.h"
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

namespace tess::testing {
namespace {

// mjpegtools' streams through the terminal program: the split's segments
// hold the source's pictures, and an edit, which MPEG-1 does not allow, is
// refused before anything is written.
TEST(CliMjpegtools, SplitKeepsThePicturesAndAnEditIsRefused) {
  if (!HaveMjpegtools()) GTEST_SKIP() << "mjpegtools (mpeg2enc, mplex) is not installed";
  for (MjpegStream kind : {MjpegStream::Generic, MjpegStream::VideoCd}) {
    const bool generic = kind == MjpegStream::Generic;
    SCOPED_TRACE(generic ? "generic" : "Video-CD");
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / "clip.mpg";
    std::string why;
    ASSERT_TRUE(MakeMjpegStream(kind, src, &why)) << why;

    for (const char* edit : {"--edittime=1,3", "--editframe=10,60"}) {
      CommandResult r = RunCommand({CliPath(), src, "--mode=vid", edit});
      EXPECT_EQ(r.exitCode, 1) << edit;
      EXPECT_EQ(r.err,
                "tessaline-cli: error: The /EDITTIME and /EDITFRAME command line options do not support MPEG-1 "
                "format files.\n");
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"clip.mpg"});
    }

    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=1024"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Bytes> segs;
    std::vector<std::vector<std::string>> pictures;
    for (int n = 0; PathExists(dir / ("clip_000" + std::to_string(n) + ".mpg")); ++n) {
      const std::string name = dir / ("clip_000" + std::to_string(n) + ".mpg");
      segs.push_back(ReadFile(name));
      pictures.push_back(FrameMd5s(name));
    }
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_TRUE(Contains(r.out, src + ": 3 segments of 1024 KB")) << r.out;
    const Bytes source = ReadFile(src);
    const SplitCheck bytes = generic ? CheckSegmentsWithInsertedHeaders(segs, source)
                                     : CheckSegmentsGiveBackSource(segs, source, true, VcdHeaderPacks(source), Bytes());
    EXPECT_TRUE(bytes.ok) << bytes.why;
    // The Video-CD's segments lose, at each cut, the B pictures before the
    // first I picture of the open GOP (its link is broken) and any picture
    // that lies whole between the cut's pack and that GOP; the generic
    // stream's I and P pictures, each larger than a packet, lose none.
    const PictureAccount a = AccountPictures(pictures, FrameMd5s(src), generic ? 1 : 2);
    EXPECT_TRUE(a.inOrder) << a.why;
    if (generic) {
      EXPECT_EQ(a.lost, 0u);
      EXPECT_EQ(a.decoded, FrameMd5s(src).size());
    } else {
      EXPECT_LE(a.lost, 3u * (segs.size() - 1));
    }
  }
}

}  // namespace
}  // namespace tess::testing
