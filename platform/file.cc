#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_util.h"

namespace tess {
namespace {

// File operations read the hook without a lock, so helper threads do not
// queue behind each other. A replaced hook is kept, never freed: a thread
// may still be running it.
std::atomic<const FaultHook*> g_hook{nullptr};
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<const FaultHook>>& RetiredHooks() {
  static auto* retired = new std::vector<std::unique_ptr<const FaultHook>>;
  return *retired;
}

void ApplyHint(int fd, AccessHint hint) {
  switch (hint) {
    case AccessHint::Sequential: posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); break;
    case AccessHint::RandomAccess: posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); break;
    case AccessHint::Normal: break;
  }
}

// Refuses (closing fd) anything but a regular file, and leaves a regular
// file in blocking mode.
bool CheckRegular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : kErrNotRegularFile;
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

}  // namespace

void SetFaultHook(FaultHook hook) {
  const FaultHook* fresh = hook ? new FaultHook(std::move(hook)) : nullptr;
  const FaultHook* old = g_hook.exchange(fresh, std::memory_order_acq_rel);
  if (old) {
    std::lock_guard<std::mutex> lock(g_retired_mutex);
    RetiredHooks().emplace_back(old);
  }
}

int CheckFault(FileOp op, const std::string& path) {
  const FaultHook* hook = g_hook.load(std::memory_order_acquire);
  if (!hook) return 0;
  return (*hook)(op, path);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), status_(std::move(other.status_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    status_ = std::move(other.status_);
    other.fd_ = -1;
  }
  return *this;
}

File File::Failed(StatusCode code, const std::string& path) {
  const int err = errno;
  File f;
  f.status_ = Status::Error(code, err, path);
  errno = err;
  return f;
}

const Status& File::Fail(StatusCode code) {
  const int err = errno;
  status_ = Status::Error(code, err, path_);
  errno = err;
  return status_;
}

File File::OpenRead(const std::string& path, AccessHint hint) {
  if (int e = CheckFault(FileOp::Open, path); e > 0) {
    errno = e;
    return Failed(StatusCode::OpenFailed, path);
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || !CheckRegular(fd)) return Failed(StatusCode::OpenFailed, path);
  ApplyHint(fd, hint);
  return File(fd, path);
}

File File::OpenReadWrite(const std::string& path) {
  if (int e = CheckFault(FileOp::Open, path); e > 0) {
    errno = e;
    return Failed(StatusCode::OpenFailed, path);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0 || !CheckRegular(fd)) return Failed(StatusCode::OpenFailed, path);
  return File(fd, path);
}

File File::CreateExclusive(const std::string& path, AccessHint hint) {
  if (int e = CheckFault(FileOp::Create, path); e > 0) {
    errno = e;
    return Failed(StatusCode::CreateFailed, path);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Failed(StatusCode::CreateFailed, path);
  ApplyHint(fd, hint);
  return File(fd, path);
}

File File::Create(const std::string& path, AccessHint hint) {
  if (int e = CheckFault(FileOp::Create, path); e > 0) {
    errno = e;
    return Failed(StatusCode::CreateFailed, path);
  }
  // A directory (EISDIR) or a name that cannot be removed keeps its own
  // error; only a name that is already gone goes on to the create.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failed(StatusCode::CreateFailed, path);
  return CreateExclusive(path, hint);
}

namespace {

// Makes the file of a mkstemp pattern (ending in XXXXXX, replaced in place
// by the name made). The fault hook sees faultPath. The descriptor, or -1
// with errno set.
int CreateFromPattern(std::string& pattern, const std::string& faultPath) {
  if (int e = CheckFault(FileOp::Create, faultPath); e > 0) {
    errno = e;
    return -1;
  }
  return ::mkostemp(pattern.data(), O_CLOEXEC);
}

}  // namespace

File File::CreateTemp(const std::string& prefix, AccessHint hint) {
  std::string name = prefix + "XXXXXX";
  int fd = CreateFromPattern(name, prefix);
  if (fd < 0) return Failed(StatusCode::CreateFailed, prefix);
  // mkstemp makes 0600; the file later takes a final name beside others.
  ::fchmod(fd, static_cast<mode_t>(DefaultFileMode() & 0644u));
  ApplyHint(fd, hint);
  return File(fd, name);
}

File File::CreateTempFor(const std::string& finalPath, const std::string& prefix, AccessHint hint) {
  if (int e = CheckFault(FileOp::Create, finalPath); e > 0) {
    errno = e;
    return Failed(StatusCode::CreateFailed, finalPath);
  }
  return CreateTemp(prefix, hint);
}

File File::CreateTemporary(const std::string& finalPath, std::string& tempPath) {
  tempPath.clear();
  std::string name = FileNamePart(finalPath);
  // Cut long names so the hidden one still fits a directory entry.
  if (name.size() > 200) name.resize(200);
  std::string pattern = DirectoryPart(finalPath) + "." + name + ".XXXXXX";
  int fd = CreateFromPattern(pattern, finalPath);
  if (fd < 0) return Failed(StatusCode::CreateFailed, finalPath);
  tempPath = pattern;
  return File(fd, finalPath);
}

namespace {

// Reads until n bytes or end of file; io(dest, count, done) is one system
// call. The count, or -1 with errno set.
template <typename Io>
int64_t ReadAll(void* buf, size_t n, Io io) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = io(p + done, n - done, done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

// ReadAll after the fault hook's say on a read of path.
template <typename Io>
int64_t ReadLoop(const std::string& path, void* buf, size_t n, Io io) {
  int fault = CheckFault(FileOp::Read, path);
  if (fault > 0) {
    errno = fault;
    return -1;
  }
  if (fault < 0) n /= 2;
  return ReadAll(buf, n, io);
}

// Writes all n bytes; a write that takes nothing counts as a full disk.
template <typename Io>
bool WriteAll(const void* buf, size_t n, Io io) {
  auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = io(p + done, n - done, done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// WriteAll after the fault hook's say on a write of path.
template <typename Io>
bool WriteLoop(const std::string& path, const void* buf, size_t n, Io io) {
  if (int e = CheckFault(FileOp::Write, path); e > 0) {
    errno = e;
    return false;
  }
  return WriteAll(buf, n, io);
}

}  // namespace

int64_t File::Read(void* buf, size_t n) {
  int64_t got = ReadLoop(path_, buf, n, [this](char* p, size_t count, size_t) { return ::read(fd_, p, count); });
  if (got < 0) Fail(StatusCode::ReadFailed);
  return got;
}

int64_t File::ReadAt(void* buf, size_t n, int64_t offset) {
  Result<int64_t> got = ReadAtShared(buf, n, offset);
  if (got.ok()) return got.value;
  status_ = std::move(got.status);
  errno = status_.err();
  return -1;
}

Result<int64_t> File::ReadAtShared(void* buf, size_t n, int64_t offset) const {
  Result<int64_t> got;
  const int64_t r = ReadLoop(path_, buf, n, [this, offset](char* p, size_t count, size_t done) {
    return ::pread(fd_, p, count, offset + static_cast<int64_t>(done));
  });
  if (r >= 0) {
    got.value = r;
  } else {
    const int err = errno;
    got.status = Status::Error(StatusCode::ReadFailed, err, path_);
    errno = err;
  }
  return got;
}

Status File::Write(const void* buf, size_t n) {
  if (WriteLoop(path_, buf, n, [this](const char* p, size_t count, size_t) { return ::write(fd_, p, count); }))
    return Status::Ok();
  return Fail(StatusCode::WriteFailed);
}

Status File::WriteAt(const void* buf, size_t n, int64_t offset) {
  if (WriteLoop(path_, buf, n, [this, offset](const char* p, size_t count, size_t done) {
        return ::pwrite(fd_, p, count, offset + static_cast<int64_t>(done));
      }))
    return Status::Ok();
  return Fail(StatusCode::WriteFailed);
}

int64_t File::Seek(int64_t distance, SeekMethod method) {
  if (int e = CheckFault(FileOp::Seek, path_); e > 0) {
    errno = e;
    Fail(StatusCode::SeekFailed);
    return -1;
  }
  int whence = method == SeekMethod::Begin ? SEEK_SET : method == SeekMethod::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(distance), whence);
  if (r < 0) {
    Fail(StatusCode::SeekFailed);
    return -1;
  }
  return static_cast<int64_t>(r);
}

int64_t File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> File::CopyRangeFrom(File& source, size_t n, void* scratch) {
  Result<int64_t> moved;
  if (int fault = CheckFault(FileOp::Read, source.path_); fault > 0) {
    errno = fault;
    moved.status = source.Fail(StatusCode::ReadFailed);
    return moved;
  } else if (fault < 0) {
    n /= 2;
  }
  if (int fault = CheckFault(FileOp::Write, path_); fault > 0) {
    errno = fault;
    moved.status = Fail(StatusCode::WriteFailed);
    return moved;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {  // the end of the source
      moved.value = static_cast<int64_t>(done);
      return moved;
    }
    if (errno == EINTR) continue;
    break;
  }
  auto* buffer = static_cast<char*>(scratch);
  while (done < n) {
    const ssize_t r = ::read(source.fd_, buffer, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      moved.status = source.Fail(StatusCode::ReadFailed);
      return moved;
    }
    if (r == 0) break;
    if (!WriteAll(buffer, static_cast<size_t>(r),
                  [this](const char* p, size_t count, size_t) { return ::write(fd_, p, count); })) {
      moved.status = Fail(StatusCode::WriteFailed);
      return moved;
    }
    done += static_cast<size_t>(r);
  }
  moved.value = static_cast<int64_t>(done);
  return moved;
}

Status File::Close() {
  if (fd_ < 0) return Status::Ok();
  int fault = CheckFault(FileOp::Close, path_);
  int r = ::close(fd_);
  fd_ = -1;
  if (fault > 0) {
    errno = fault;
    return Fail(StatusCode::CloseFailed);
  }
  if (r != 0) return Fail(StatusCode::CloseFailed);
  return Status::Ok();
}

Status File::CloseAs(const std::string& finalPath) {
  if (int e = CheckFault(FileOp::Create, finalPath); e > 0) {
    errno = e;
    return Fail(StatusCode::CreateFailed);
  }
  if (Status closed = Close(); !closed.ok()) return closed;
  if (::rename(path_.c_str(), finalPath.c_str()) != 0) return Fail(StatusCode::CreateFailed);
  path_ = finalPath;
  return Status::Ok();
}

File File::Duplicate() const {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed(StatusCode::OpenFailed, path_);
  }
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Failed(StatusCode::OpenFailed, path_);
  return File(fd, path_);
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

unsigned DefaultFileMode() {
  // umask() cannot be read without setting it, which would race with other
  // threads creating files; the kernel reports it in /proc.
  unsigned mask = 022;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
  }
  return 0666u & ~mask;
}

Status DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Status::Ok();
  return Status::Error(StatusCode::DeleteFailed, errno, path);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace tess
