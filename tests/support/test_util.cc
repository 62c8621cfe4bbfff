/*
 * Gives tests scratch directories, a private settings home, repeatable data, and ways to run
 * programs and look at what they leave behind. The objects that change the disk or the environment
 * undo it in their destructors, so a test must keep them alive while it uses their paths. Child
 * processes get a copy of the environment taken at the moment of the call, so an IsolatedHome made
 * earlier reaches them too. RunCommand collects both outputs and the exit status before it
 * returns, while SpawnDetached leaves waiting to its caller.
 */
#include "tests/support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace tess::testing {

// An empty TMPDIR counts as unset and gives /tmp. mkdtemp overwrites the X's in place, hence the
// writable, null-terminated copy of the template.
TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string templ = std::string(t && *t ? t : "/tmp") + "/tess-test.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// Errors go to ec, since a destructor must not throw.
TempDir::~TempDir() {
  std::error_code ec;
  // Read-only directories made by a test must not stop the clean-up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // The iterator enters a directory on the increment after yielding it, so the owner bits have to
  // be added in the loop body, before that step.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// The flags tell a variable that was unset from one set to an empty string, so each can be put
// back as it was. The old values are copied because setenv may invalidate what getenv returned.
IsolatedHome::IsolatedHome() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME")) {
    had_config_ = true;
    old_config_ = c;
  }
  if (const char* s = std::getenv("XDG_STATE_HOME")) {
    had_state_ = true;
    old_state_ = s;
  }
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
}

// dir_ is destroyed after this body, so the variables stop pointing at the directory before it is
// removed.
IsolatedHome::~IsolatedHome() {
  if (had_config_)
    ::setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  if (had_state_)
    ::setenv("XDG_STATE_HOME", old_state_.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // Xorshift never leaves 0, so seed 0 is replaced and gives the same bytes as seed 1.
  Rng rng{seed ? seed : 1};
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng.Next() >> 24);
  return out;
}

std::vector<uint8_t> CompressibleBytes(size_t n, uint32_t seed) {
  static const char* kWords[] = {"segment ", "header ", "parity ", "block ", "digest ", "rebuild ", "\n"};
  std::vector<uint8_t> out;
  out.reserve(n);
  uint32_t x = seed ? seed : 1;
  while (out.size() < n) {
    // The product wraps modulo 2^32. The word is picked from the high bits because the low bits of
    // such a generator repeat quickly. Seed 1 gives x = 1103527590, x >> 16 = 16838, and 16838 % 7
    // = 3, "block ".
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % 7];
    // The last word is cut short where needed, so the result has exactly n bytes.
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<uint8_t>(*p));
  }
  return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& data) {
  WriteFile(path, std::vector<uint8_t>(data.begin(), data.end()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The process environment with each "NAME=value" of env replacing NAME.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& add : env) {
    std::string name = add.substr(0, add.find('='));
    // Comparing with the '=' included keeps longer names: "HOME=/x" removes "HOME=/root" but not
    // "HOMEPAGE=y". If env names a variable twice, the later entry wins.
    envs.erase(std::remove_if(envs.begin(), envs.end(),
                              [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; }),
               envs.end());
    envs.push_back(add);
  }
  return envs;
}

// A null-terminated array over strings that outlive it.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  // The pointers lead into strings, which must be neither changed nor destroyed while the array is
  // in use.
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
                  const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envs = MergedEnvironment(env);
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(envs);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and does not search PATH.
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// When a pipe or the child cannot be made, the result keeps exitCode -1 and empty output.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  CommandResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the dup2 copies on 1
  // and 2 stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<std::string> envs = MergedEnvironment(env);
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(envs);

  pid_t pid = -1;
  int rc = argv[0].find('/') != std::string::npos
               ? posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data())
               : posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  // The parent has to close its write ends before reading, or the pipes would never report their
  // end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together: reading one to its end first could block forever once the
  // child fills the other.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read, and only a read
      // of 0 or an error closes the end. poll skips entries whose fd is negative.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 3 gives 3; death by signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string CliPath() { return TESS_CLI_PATH; }

CommandResult RunCli(std::vector<std::string> args) {
  args.insert(args.begin(), CliPath());
  return RunCommand(args);
}

bool MakeSparseFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // O_TRUNC has dropped old contents, so the whole length set here is a hole.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // close comes first in the condition so that it also runs when ftruncate failed.
  return ::close(fd) == 0 && ok;
}

size_t FirstControlByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes such as 0xC3 would be negative and pass for control bytes
    // without this cast.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
  }
  return std::string::npos;
}

bool CanMountReadOnly() {
  // The mount is tried once per process and the answer kept. It lives in the namespace of the
  // unshare command and ends with it, so d can be removed afterwards.
  static const bool can = [] {
    TempDir d;
    return RunCommand({"unshare", "-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\"", d.path()}).exitCode == 0;
  }();
  return can;
}

std::vector<std::string> ReadOnlyMountPrefix(const std::string& dir) {
  // sh takes dir as "$0" and whatever the caller appends as "$@". With exec the command replaces
  // the shell, so its exit status reaches the caller directly.
  return {"unshare", "-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", dir};
}

}  // namespace tess::testing
