/*
 * Builds the per-user file names from environment variables, read again on each call, with fixed
 * fallbacks. The path functions only form names; directories are made by MakeDirectories, and
 * MakeTempFile creates its file in TempDir().
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tess {
namespace {

std::string Home() {
  const char* h = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe) nothing in the program calls setenv
  return (h && *h) ? std::string(h) : std::string("/tmp");
}

std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);  // NOLINT(concurrency-mt-unsafe) nothing in the program calls setenv
  // A relative value is ignored like an unset one: "conf" in XDG_CONFIG_HOME still gives
  // ~/.config/tessaline.
  std::string base = (v && *v == '/') ? std::string(v) : Home() + fallback;
  return base + "/tessaline";
}

}  // namespace

std::string ConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }
std::string StateDir() { return XdgDir("XDG_STATE_HOME", "/.local/state"); }
std::string SettingsPath() { return ConfigDir() + "/registry.ini"; }
std::string LogPath() { return StateDir() + "/Tessaline.log"; }
std::string GraphPath() { return StateDir() + "/TessalineGraph.grf"; }

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe) nothing in the program calls setenv
  std::string dir = (t && *t) ? std::string(t) : std::string("/tmp");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // "/a/b" makes "/a", then "/a/b": searching from pos + 1 skips the leading slash, and the last
    // round, with pos at npos, takes the whole name.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST was accepted without asking what exists, so a plain file of that name is caught here.
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MakeTempFile(const std::string& stem) {
  std::string templ = TempDir() + "/" + stem + ".XXXXXX";
  // mkstemp writes the chosen characters over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return std::string();
  ::close(fd);
  return std::string(buf.data());
}

}  // namespace tess
