#include "platform/file_util.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace tess {
namespace {

// Filesystem magics from statfs(2).
constexpr long kMsdosMagic = 0x4d44;
constexpr long kIso9660Magic = 0x9660;
constexpr long kUdfMagic = 0x15013346;

enum class Kind { File, Directory };

bool MatchesKind(const char* path, Kind kind) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  return (kind == Kind::Directory) == S_ISDIR(st.st_mode);
}

// Only '*' and '?' are wildcards; every other character, '[' included,
// stands for itself so real names with brackets are found.
bool AnyMatch(const std::string& pattern, Kind kind) {
  if (pattern.find_first_of("*?") == std::string::npos) return MatchesKind(pattern.c_str(), kind);
  std::string escaped;
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  glob_t g;
  std::memset(&g, 0, sizeof g);
  bool found = false;
  // glob is unsafe only against changes to the environment or locale, which
  // nothing makes while a job runs.
  if (::glob(escaped.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {  // NOLINT(concurrency-mt-unsafe)
    for (size_t i = 0; i < g.gl_pathc && !found; ++i) found = MatchesKind(g.gl_pathv[i], kind);
  }
  ::globfree(&g);
  return found;
}

}  // namespace

int64_t GetFileSize64(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t SeekFile64(File& file, int64_t distance, SeekMethod method) {
  return file.Seek(distance, method);
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  return AnyMatch(path, Kind::File);
}

bool DirectoryExists(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  return AnyMatch(p, Kind::Directory);
}

int64_t FindLast(const std::string& text, const std::string& sub) {
  if (sub.empty()) return -1;
  int64_t last = -1;
  size_t pos = text.find(sub);
  while (pos != std::string::npos) {
    last = static_cast<int64_t>(pos);
    pos = text.find(sub, pos + 1);
  }
  return last;
}

int64_t GetFreeSpaceKB(const std::string& dir) {
  struct statvfs vfs;
  std::string p = dir.empty() ? std::string(".") : dir;
  if (::statvfs(p.c_str(), &vfs) != 0) return -1;
  unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return static_cast<int64_t>(bytes / 1024);
}

bool IsNtfsVolume(const std::string& path) {
  struct statfs fs;
  std::string p = path.empty() ? std::string(".") : path;
  // The volume of a file that does not exist yet is that of its directory.
  if (::statfs(p.c_str(), &fs) != 0) {
    std::string dir = DirectoryPart(p);
    if (dir.empty()) dir = ".";
    if (::statfs(dir.c_str(), &fs) != 0) return false;
  }
  // vfat and msdos share the one magic; exFAT holds large files.
  return static_cast<long>(fs.f_type) != kMsdosMagic;
}

bool IsCdRomDrive(const std::string& path) {
  std::string p = path.empty() ? std::string(".") : path;
  struct statfs fs;
  struct statvfs vfs;
  if (::statfs(p.c_str(), &fs) != 0 || ::statvfs(p.c_str(), &vfs) != 0) {
    std::string dir = DirectoryPart(p);
    if (dir.empty()) dir = ".";
    if (::statfs(dir.c_str(), &fs) != 0 || ::statvfs(dir.c_str(), &vfs) != 0) return false;
  }
  long type = static_cast<long>(fs.f_type);
  if (type == kIso9660Magic || type == kUdfMagic) return true;
  return (vfs.f_flag & ST_RDONLY) != 0;
}

std::string GetSystemErrorText() { return GetSystemErrorText(errno); }

std::string GetSystemErrorText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text);
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string DirectoryPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tess
