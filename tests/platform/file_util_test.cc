/*
 * Checks the path helpers against real entries made in a fresh temporary directory, so the kernel
 * supplies the links, modes and errno values. Existence questions take plain paths and answer with
 * a bool, while size, seek and delete hand back a Status or a Result whose code, errno and context
 * are compared. The string and unit helpers need no disk and are checked with fixed values.
 */
#include "platform/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::TempDir;

TEST(FindLast, FindsTheLastOccurrence) {
  // The pattern is nine characters long and occurs at 1 and at 10. The answer is where the last
  // occurrence starts, not where it ends.
  EXPECT_EQ(FindLast("A.0000.SEG.0000.SEG", ".0000.SEG"), 10);
  EXPECT_EQ(FindLast("movie.mpg", ".0000.SEG"), -1);
}

TEST(KilobyteConversions, TruncateTowardZero) {
  // Division gives 0 here, while an arithmetic right shift by ten would give -1.
  EXPECT_EQ(BytesToKB(-1), 0);
  EXPECT_EQ(BytesToKB32(1023), 0u);
  EXPECT_EQ(KBToBytes(3), 3072);
}

// Names are literal: '*' and '?' match only themselves. Any entry that is
// not a directory exists as a file name, a dangling link included; only a
// name that leads to something readable exists as a target.
TEST(Existence, LiteralNamesOfEveryKind) {
  TempDir dir;
  ::mkdir((dir / "xdir").c_str(), 0755);
  ::mkdir((dir / "onlydirs1").c_str(), 0755);
  testing::WriteFile(dir / "xfile", "1");
  testing::WriteFile(dir / "a[1].bin", "1");
  testing::WriteFile(dir / "axb.bin", "1");
  testing::WriteFile(dir / "q?.bin", "1");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // A link to itself can never be resolved, so it exists as a name but not as a target, just like
  // the dangling link.
  ASSERT_EQ(::symlink((dir / "loop").c_str(), (dir / "loop").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "xfile").c_str(), (dir / "tofile").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    bool file, target, directory;
  };
  const Row rows[] = {
      {dir / "xfile", true, true, false},
      {dir / "xdir", false, false, true},
      {dir / "xdir///", false, false, true},  // trailing slashes do not matter
      {dir / "xfile/", false, false, false},
      {dir / "missing", false, false, false},
      {dir / "x*", false, false, false},  // no pattern matching
      {dir / "onlydirs?", false, false, false},
      {dir / "a?b.bin", false, false, false},
      {dir / "q?.bin", true, true, false},
      {dir / "a[1].bin", true, true, false},
      {dir / "dangling", true, false, false},
      {dir / "loop", true, false, false},
      {dir / "tofile", true, true, false},
      {dir / "fifo", true, true, false},
      {"", false, false, false},
  };
  for (const auto& r : rows) {
    // The trace puts the path into a failure message, since all rows share these three
    // expectations.
    SCOPED_TRACE(r.path);
    EXPECT_EQ(FileExists(r.path), r.file);
    EXPECT_EQ(FileTargetExists(r.path), r.target);
    EXPECT_EQ(DirectoryExists(r.path), r.directory);
  }
}

TEST(FileSize, ZeroWhenItCannotBeRead) {
  TempDir dir;
  testing::WriteFile(dir / "f", std::string(3000, 'x'));
  const Result<int64_t> size = GetFileSize64(dir / "f");
  EXPECT_EQ(size.value, 3000);
  EXPECT_TRUE(size.ok());
  const Result<int64_t> missing = GetFileSize64(dir / "missing");
  EXPECT_EQ(missing.value, 0);
  EXPECT_EQ(missing.status.code(), StatusCode::StatFailed);
  EXPECT_EQ(missing.status.err(), ENOENT);
  EXPECT_EQ(missing.status.context(), dir / "missing");
}

// The Status names the failing call's errno and file, whatever errno holds later.
TEST(FileOperations, SeekAndDeleteReturnTheFailure) {
  TempDir dir;
  const std::string name = dir / "f";
  testing::WriteFile(name, "abc");
  File f = File::OpenRead(name);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_TRUE(SeekFile64(f, 2, SeekMethod::Begin).ok());
  // An offset of -10 from the start lies before the file, which the kernel refuses with EINVAL.
  const Status seek = SeekFile64(f, -10, SeekMethod::Begin);
  // Clearing errno first means the checks below can pass only on the value stored in the Status.
  errno = 0;
  EXPECT_EQ(seek.code(), StatusCode::SeekFailed);
  EXPECT_EQ(seek.err(), EINVAL);
  EXPECT_EQ(seek.context(), name);

  EXPECT_TRUE(DeleteFile(name).ok());
  EXPECT_FALSE(FileExists(name));
  // Deleting a missing file counts as success, so callers need no existence check before it.
  EXPECT_TRUE(DeleteFile(name).ok());  // already gone
  const Status directory = DeleteFile(dir.path());
  EXPECT_EQ(directory.code(), StatusCode::DeleteFailed);
  // Linux reports EISDIR when unlink is used on a directory.
  EXPECT_EQ(directory.err(), EISDIR);
  EXPECT_EQ(directory.context(), dir.path());
}

TEST(FreeSpace, UnknownVolumeIsMinusOne) {
  TempDir dir;
  EXPECT_EQ(GetFreeSpaceKB(dir / "no/such/dir"), -1);
  EXPECT_GT(GetFreeSpaceKB(dir.path()), 0);
}

}  // namespace
}  // namespace tess
