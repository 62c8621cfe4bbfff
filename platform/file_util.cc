/*
 * Answers questions about paths, volumes and error codes, mostly from stat, statfs and statvfs,
 * and reports failure through the return value. VolumeHoldsFilesOver4GiB and GetVolumeKind fall
 * back to the DirectoryPart of a name they cannot query, so they also serve files not made yet.
 * IsReadOnlyVolume and DirectoryWritable both rest on GetVolumeKind.
 */
#include "platform/file_util.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

}  // namespace

Result<int64_t> GetFileSize64(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, Status::Error(StatusCode::StatFailed, errno, path)};
  return {static_cast<int64_t>(st.st_size), Status::Ok()};
}

Status SeekFile64(File& file, int64_t distance, SeekMethod method) {
  if (file.Seek(distance, method) < 0) return file.status();
  return Status::Ok();
}

// Names are taken literally: '*' and '?' are characters of a name here.
bool FileExists(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Unlike FileExists this uses stat, so a dangling link or a link to a directory gives false here
// and true there.
bool FileTargetExists(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  // Trimming stops at one character, so "/" stays the root while "/usr//" becomes "/usr".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Searching again from pos + 1 finds overlapping matches: "aa" in "aaa" is found at 0, then at 1,
// and 1 is returned.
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
  // f_bavail leaves out blocks reserved for privileged users. Multiplying before dividing keeps
  // small blocks exact: 3 blocks of 512 bytes make 1536 bytes, hence 1 KB.
  unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return static_cast<int64_t>(bytes / 1024);
}

bool VolumeHoldsFilesOver4GiB(const std::string& path) {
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

VolumeKind GetVolumeKind(const std::string& path) {
  std::string p = path.empty() ? std::string(".") : path;
  struct statfs fs;
  struct statvfs vfs;
  // Both structures must describe the same place, so when either call fails both are asked again
  // for the directory.
  if (::statfs(p.c_str(), &fs) != 0 || ::statvfs(p.c_str(), &vfs) != 0) {
    std::string dir = DirectoryPart(p);
    if (dir.empty()) dir = ".";
    if (::statfs(dir.c_str(), &fs) != 0 || ::statvfs(dir.c_str(), &vfs) != 0) return VolumeKind::Unknown;
  }
  long type = static_cast<long>(fs.f_type);
  // Tested before the mount flag, because an optical disc is usually mounted read-only too and
  // would otherwise be reported as ReadOnly.
  if (type == kIso9660Magic || type == kUdfMagic) return VolumeKind::Optical;
  return (vfs.f_flag & ST_RDONLY) != 0 ? VolumeKind::ReadOnly : VolumeKind::Writable;
}

bool IsReadOnlyVolume(const std::string& path) {
  VolumeKind k = GetVolumeKind(path);
  return k == VolumeKind::Optical || k == VolumeKind::ReadOnly;
}

bool DirectoryWritable(const std::string& dir) {
  std::string d = dir.empty() ? std::string(".") : dir;
  // Making an entry needs both write and search permission. The "/." makes the DirectoryPart
  // fallback stay at dir itself instead of moving up to its parent.
  return ::access(d.c_str(), W_OK | X_OK) == 0 && GetVolumeKind(d + "/.") == VolumeKind::Writable;
}

std::string GetSystemErrorText() { return GetSystemErrorText(errno); }

std::string GetSystemErrorText(int err) {
  // This code is the program's own and not a system errno, so it is answered before strerror_r is
  // asked.
  if (err == kErrNotRegularFile) return "not a regular file";
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text);
}

std::string ToUpper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Keeping the slash lets DirectoryPart + FileNamePart give back the path: "a/b/c" splits into
// "a/b/" and "c". A bare name has an empty directory part, which callers turn into "." before a
// system call.
std::string DirectoryPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tess
