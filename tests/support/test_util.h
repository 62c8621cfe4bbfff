#pragma once
// Helpers shared by the tests: temporary directories, file contents,
// running the terminal program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tess::testing {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points XDG_CONFIG_HOME and XDG_STATE_HOME at a private directory for the
// life of the object, so settings and the log never touch the user's own.
class IsolatedHome {
 public:
  IsolatedHome();
  ~IsolatedHome();
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string old_config_, old_state_;
  bool had_config_ = false, had_state_ = false;
};

// A small deterministic xorshift generator; s must not start at 0.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  size_t Below(size_t n) { return n ? Next() % n : 0; }
};

// Deterministic pseudo-random bytes (Rng), or compressible text.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed = 1);
std::vector<uint8_t> CompressibleBytes(size_t n, uint32_t seed = 1);

void WriteFile(const std::string& path, const std::vector<uint8_t>& data);
void WriteFile(const std::string& path, const std::string& data);
std::vector<uint8_t> ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// A file of size bytes that is one hole: large, yet no disk space and quick
// to read. False when it cannot be made.
bool MakeSparseFile(const std::string& path, int64_t size);
// The first byte below 0x20 other than a line break, or 0x7F, in text
// (what must never reach a terminal from a file); npos when none.
size_t FirstControlByte(const std::string& text);
// Names of the entries of dir, sorted.
std::vector<std::string> ListDir(const std::string& dir);

struct CommandResult {
  int exitCode = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};
// Runs argv (argv[0] is searched in PATH unless it has a '/') with stdin
// from /dev/null, in the environment plus env ("NAME=value").
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Starts argv (argv[0] a path) in the background with standard input on
// /dev/null, standard output to outPath and error to errPath, in the
// environment plus env. Returns the pid (wait for it with waitpid), or -1.
int SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  const std::string& outPath = "/dev/null", const std::string& errPath = "/dev/null");
// The terminal program built with the tests.
std::string CliPath();
// Runs the terminal program built with the tests with args.
CommandResult RunCli(std::vector<std::string> args);

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// True when a private read-only bind mount can be made here (root, or a
// user namespace allowed); a root test cannot rely on mode bits.
bool CanMountReadOnly();
// The command prefix that runs what follows with dir mounted read-only, in
// a mount namespace of its own.
std::vector<std::string> ReadOnlyMountPrefix(const std::string& dir);

}  // namespace tess::testing
