// The two ways to make a file under a passing name: where it lands, which
// name the handle and a failure carry, and the mode it gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/file_util.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::TempDir;

// The mask keeps the nine permission bits and drops the file type that st_mode also carries.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777u;
}

TEST(TemporaryFiles, CreateTempNamesTheFileItMadeWithTheCreatedMode) {
  TempDir dir;
  const std::string prefix = dir / ".part-";
  File f = File::CreateTemp(prefix);
  ASSERT_TRUE(f.IsOpen());
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(f.path().rfind(prefix, 0), 0u);
  // Six generated characters follow the prefix, which is why the caller has to ask path() for the
  // real name.
  EXPECT_EQ(f.path().size(), prefix.size() + 6);
  // The mode is the default one cut down to 0644 at most: a default of 0600 stays 0600, and group
  // or other write permission is dropped.
  EXPECT_EQ(ModeOf(f.path()), DefaultFileMode() & 0644u);
}

TEST(TemporaryFiles, CreateTemporaryIsHiddenBesideTheFinalNameAndPrivate) {
  TempDir dir;
  const std::string finalPath = dir / "out.bin";
  std::string temp;
  File f = File::CreateTemporary(finalPath, temp);
  ASSERT_TRUE(f.IsOpen());
  // The handle speaks of the final name, while the name on disk comes back through temp. That file
  // is the caller's to rename or remove.
  EXPECT_EQ(f.path(), finalPath);
  EXPECT_EQ(temp.rfind(dir / ".out.bin.", 0), 0u);
  EXPECT_EQ(temp.size(), (dir / ".out.bin.").size() + 6);
  EXPECT_FALSE(testing::PathExists(finalPath));
  EXPECT_EQ(ModeOf(temp), 0600u);

  // A long name is cut so that the hidden one fits a directory entry.
  const std::string longName(250, 'n');
  File g = File::CreateTemporary(dir / longName, temp);
  ASSERT_TRUE(g.IsOpen());
  // The 250 characters are cut to 200, and two dots and six generated characters make 208. Uncut,
  // the name would have 258, above the 255 that common Linux file systems allow.
  EXPECT_EQ(temp.rfind(dir / ("." + longName.substr(0, 200) + "."), 0), 0u);
  EXPECT_EQ(FileNamePart(temp).size(), 208u);
}

TEST(TemporaryFiles, FailuresNameWhatTheCallerNamed) {
  TempDir dir;
  std::vector<std::string> faulted;
  // Only creation fails. The hook records the name it was given, which must be the prefix or the
  // final path and not a generated name.
  SetFaultHook([&](FileOp op, const std::string& p) {
    if (op != FileOp::Create) return 0;
    faulted.push_back(p);
    return EIO;
  });
  File a = File::CreateTemp(dir / ".part-");
  // The old content shows that a failed call empties the output, so no caller acts on a name
  // without a file.
  std::string temp = "stale";
  File b = File::CreateTemporary(dir / "out.bin", temp);
  SetFaultHook(nullptr);
  EXPECT_EQ(faulted, (std::vector<std::string>{dir / ".part-", dir / "out.bin"}));
  struct Case {
    const File& file;
    std::string named;
    int err;
  };
  // These two fail for real, with the hook gone, because the folder is missing.
  File c = File::CreateTemp(dir / "no/such/.part-");
  File d = File::CreateTemporary(dir / "no/such/out.bin", temp);
  const Case cases[] = {
      {a, dir / ".part-", EIO},
      {b, dir / "out.bin", EIO},
      {c, dir / "no/such/.part-", ENOENT},
      {d, dir / "no/such/out.bin", ENOENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.named);
    EXPECT_FALSE(k.file.IsOpen());
    EXPECT_EQ(k.file.status().code(), StatusCode::CreateFailed);
    EXPECT_EQ(k.file.status().err(), k.err);
    EXPECT_EQ(k.file.status().context(), k.named);
  }
  EXPECT_TRUE(temp.empty());
  // None of the four failures may leave an entry behind.
  EXPECT_TRUE(testing::ListDir(dir.path()).empty());
}

// Output made for a final name answers the fault hook as a create of that
// name, both when it is made and when it takes the name.
TEST(TemporaryFiles, OutputForAFinalNameFaultsAsThatName) {
  TempDir dir;
  const std::string finalPath = dir / "parity.seg";
  const std::string prefix = dir / ".part-";
  std::vector<std::string> created;
  FileOp failing = FileOp::Open;  // none of the calls below
  SetFaultHook([&](FileOp op, const std::string& p) {
    if (op == FileOp::Create) created.push_back(p);
    return op == failing && (op == FileOp::Close || p == finalPath) ? EIO : 0;
  });
  failing = FileOp::Create;
  File refused = File::CreateTempFor(finalPath, prefix);
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_EQ(refused.status().code(), StatusCode::CreateFailed);
  EXPECT_EQ(refused.status().err(), EIO);
  EXPECT_EQ(refused.status().context(), finalPath);
  EXPECT_TRUE(testing::ListDir(dir.path()).empty());

  failing = FileOp::Open;
  File f = File::CreateTempFor(finalPath, prefix);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(f.path().rfind(prefix, 0), 0u);
  EXPECT_EQ(created, (std::vector<std::string>{finalPath, finalPath, prefix}));
  const std::string temp = f.path();
  ASSERT_TRUE(f.Write("abc", 3).ok());

  failing = FileOp::Create;  // the name is refused; the file stays open
  Status taken = f.CloseAs(finalPath);
  EXPECT_EQ(taken.code(), StatusCode::CreateFailed);
  EXPECT_EQ(taken.err(), EIO);
  EXPECT_TRUE(f.IsOpen());
  EXPECT_FALSE(testing::PathExists(finalPath));

  failing = FileOp::Open;
  EXPECT_TRUE(f.CloseAs(finalPath).ok());
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(testing::PathExists(temp));
  EXPECT_EQ(f.path(), finalPath);
  EXPECT_EQ(testing::ReadFile(finalPath), (std::vector<uint8_t>{'a', 'b', 'c'}));

  // A failed close keeps the temporary name.
  File g = File::CreateTemp(prefix);
  failing = FileOp::Close;
  EXPECT_EQ(g.CloseAs(dir / "other.seg").code(), StatusCode::CloseFailed);
  SetFaultHook(nullptr);
  EXPECT_TRUE(testing::PathExists(g.path()));
  EXPECT_FALSE(testing::PathExists(dir / "other.seg"));
}

}  // namespace
}  // namespace tess
