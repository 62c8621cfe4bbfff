// A failing file operation keeps what failed, the errno of that call and
// the path, even when later calls change errno.
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::TempDir;

// Each case lets a single operation fail by way of the fault hook and then checks the Status in
// full. Writes and Close return it directly, while Read and Seek return -1 and leave it in the
// handle.
TEST(Status, FailuresCarryTheirCodeErrnoAndPath) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  testing::WriteFile(path, "0123456789");
  struct Case {
    const char* name;
    FileOp faulted;  // the hook fails this operation with EIO
    StatusCode code;
    // Gets the open handle and returns the Status of the failure, which hides the two ways of
    // reporting from the loop.
    std::function<Status(File&)> run;
  };
  const Case cases[] = {
      {"write", FileOp::Write, StatusCode::WriteFailed, [](File& f) { return f.Write("x", 1); }},
      {"write at", FileOp::Write, StatusCode::WriteFailed, [](File& f) { return f.WriteAt("x", 1, 4); }},
      {"close", FileOp::Close, StatusCode::CloseFailed, [](File& f) { return f.Close(); }},
      {"read", FileOp::Read, StatusCode::ReadFailed,
       [](File& f) {
         char b[4];
         EXPECT_EQ(f.Read(b, sizeof b), -1);
         return f.status();
       }},
      {"seek", FileOp::Seek, StatusCode::SeekFailed,
       [](File& f) {
         EXPECT_EQ(f.Seek(3, SeekMethod::Begin), -1);
         return f.status();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle for each case keeps one failure, or the close case, from affecting the next.
    // The open comes before the hook is set, so it runs undisturbed.
    File f = File::OpenReadWrite(path);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(f.status().ok());
    // The hook returns the errno to fail with, or 0 to let the operation go ahead.
    SetFaultHook([&](FileOp op, const std::string&) { return op == c.faulted ? EIO : 0; });
    Status s = c.run(f);
    // The hook goes before f is destroyed and before c and the lambda leave scope, since the
    // lambda captures by reference.
    SetFaultHook(nullptr);
    // The failing call also leaves errno set. It is then cleared, so the checks that follow can
    // rely on the stored value alone.
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.err(), EIO);
    EXPECT_EQ(s.context(), path);
    // The handle remembers the failure as well, even where the call returned it.
    EXPECT_EQ(f.status().code(), c.code);
  }
}

// A failed open still returns a File, one that is not open and holds the reason. On Linux a plain
// read-only open of a directory succeeds, yet that row expects EISDIR.
TEST(Status, OpenFailuresTravelWithTheClosedHandle) {
  TempDir dir;
  struct Case {
    const char* name;
    // A callable lets OpenRead and Create share the loop, though they report different codes.
    std::function<File(const std::string&)> open;
    std::string path;
    StatusCode code;
    int err;
  };
  const Case cases[] = {
      {"missing file", [](const std::string& p) { return File::OpenRead(p); }, dir / "none.bin", StatusCode::OpenFailed,
       ENOENT},
      {"a directory", [](const std::string& p) { return File::OpenRead(p); }, dir.path(), StatusCode::OpenFailed,
       EISDIR},
      {"missing folder", [](const std::string& p) { return File::Create(p); }, dir / "no/such.bin",
       StatusCode::CreateFailed, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = c.open(c.path);
    errno = 0;  // the status does not depend on errno staying put
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.status().code(), c.code);
    EXPECT_EQ(f.status().err(), c.err);
    EXPECT_EQ(f.status().context(), c.path);
    // A moved handle keeps it.
    File moved = std::move(f);
    EXPECT_EQ(moved.status().err(), c.err);
  }
}

}  // namespace
}  // namespace tess
