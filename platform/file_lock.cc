/*
 * Guards shared names with flock on hidden files and keeps small records that outlast a killed
 * job. TryAcquire hands out a descriptor once the locked file proves to be the one the name leads
 * to; Record and Recorded work through that descriptor until Release gives it up. An fd_ of -1
 * means nothing is owned, and those three then return at once. ReplaceFileDurably shares WriteAll
 * with Record but goes through a second file and a rename.
 */
#include "platform/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_util.h"

namespace tess {

std::string HiddenCompanionPath(const std::string& path, const char* suffix) {
  std::string name = FileNamePart(path);
  // The cut leaves room for the dot and the suffix: a 250-byte name with ".lock" becomes 1 + 200 +
  // 5 = 206 bytes. Names alike in their first 200 bytes share one companion.
  if (name.size() > 200) name.resize(200);
  return DirectoryPart(path) + "." + name + suffix;
}

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), state_(other.state_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    state_ = other.state_;
  }
  return *this;
}

FileLock FileLock::TryAcquire(const std::string& lockPath) {
  FileLock lock;
  lock.path_ = lockPath;
  // Each pass opens whatever file has the name now; a holder that
  // released in between removed the file we locked.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return lock;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Read before close, which may change errno.
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      if (busy) lock.state_ = State::Busy;
      return lock;
    }
    struct stat held, named;
    // The lock belongs to the inode, not the name. Without this match a later caller could create
    // and lock a new file under the name, and both would count as holders.
    if (::fstat(fd, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lock.fd_ = fd;
      lock.state_ = State::Held;
      return lock;
    }
    ::close(fd);
  }
  return lock;
}

// The name is removed while the lock is still held. Closed first, the file could be locked by
// another caller, whose lock file the unlink would then take away.
void FileLock::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  state_ = State::Unavailable;
}

namespace {

// A negative at writes at the current position. If 100 of 300 bytes go out with at 0, the next
// pwrite sends 200 bytes at offset 100. A zero result counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const std::string& bytes, off_t at = -1) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = at < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                             : ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A note is a few hundred bytes; a larger file is none of ours.
constexpr off_t kMaxNoteBytes = 1 << 16;

}  // namespace

bool FileLock::Record(const std::string& bytes) {
  if (fd_ < 0) return false;
  // Written over the old note, then cut to length: each note is longer
  // than the one it follows (or empty), so one stopped midway reads as the
  // old note or the new one.
  return WriteAll(fd_, bytes, 0) && ::ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0 && ::fdatasync(fd_) == 0;
}

std::string FileLock::Recorded() const {
  struct stat st;
  // A note over 65536 bytes reads as empty, as does one that ends early during the reading.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size <= 0 || st.st_size > kMaxNoteBytes) return {};
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// O_NONBLOCK keeps the open from waiting on a FIFO. The write lease is granted only while no other
// descriptor has the file open, and it is given back at once.
bool IsAbandonedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool abandoned =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (abandoned) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return abandoned;
}

std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  // readdir is safe on a stream no other thread uses.
  while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

bool ReplaceFileDurably(const std::string& path, const std::string& bytes) {
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Flushed before the rename, so that after a crash path does not lead to bytes that never
  // reached the disk.
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(fresh.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(fresh.c_str());
    return false;
  }
  const std::string dir = DirectoryPart(path);
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace tess
