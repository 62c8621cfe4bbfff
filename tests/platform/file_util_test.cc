#include "platform/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::TempDir;

TEST(FindLast, FindsTheLastOccurrence) {
  EXPECT_EQ(FindLast("A.0000.SEG.0000.SEG", ".0000.SEG"), 10);
  EXPECT_EQ(FindLast("movie.mpg", ".0000.SEG"), -1);
}

TEST(KilobyteConversions, TruncateTowardZero) {
  EXPECT_EQ(BytesToKB(-1), 0);
  EXPECT_EQ(BytesToKB32(1023), 0u);
  EXPECT_EQ(KBToBytes(3), 3072);
}

TEST(Existence, FilesDirectoriesAndPatterns) {
  TempDir dir;
  ::mkdir((dir / "xdir").c_str(), 0755);
  ::mkdir((dir / "onlydirs1").c_str(), 0755);
  testing::WriteFile(dir / "xfile", "1");
  testing::WriteFile(dir / "a[1].bin", "1");
  struct Row {
    std::string path;
    bool file, directory;
  };
  const Row rows[] = {
      {dir / "xfile", true, false},
      {dir / "xdir", false, true},
      {dir / "xdir///", false, true},  // trailing slashes do not matter
      {dir / "xfile/", false, false},
      {dir / "missing", false, false},
      {dir / "x*", true, true},  // a pattern matching a directory and a file
      {dir / "onlydirs?", false, true},
      {dir / "a[1].bin", true, false},  // brackets are not wildcards
      {"", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(FileExists(r.path), r.file);
    EXPECT_EQ(DirectoryExists(r.path), r.directory);
  }
}

TEST(FileSize, ZeroWhenItCannotBeRead) {
  TempDir dir;
  testing::WriteFile(dir / "f", std::string(3000, 'x'));
  EXPECT_EQ(GetFileSize64(dir / "f"), 3000);
  EXPECT_EQ(GetFileSize64(dir / "missing"), 0);
}

TEST(FreeSpace, UnknownVolumeIsMinusOne) {
  TempDir dir;
  EXPECT_EQ(GetFreeSpaceKB(dir / "no/such/dir"), -1);
  EXPECT_GT(GetFreeSpaceKB(dir.path()), 0);
}

}  // namespace
}  // namespace tess
