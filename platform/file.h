#pragma once
// File handles with 64-bit offsets. Every file the engines touch goes through
// this class, so tests can inject failures (FaultHook) without touching them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/status.h"

namespace tess {

enum class AccessHint { Normal, Sequential, RandomAccess };
enum class SeekMethod { Begin, Current, End };

// Operations a fault hook can fail. The hook returns 0 to let the operation
// run, or an errno value to fail it with. A short read is requested by
// returning -1 from the hook for a Read (the read then delivers half of
// what was asked).
enum class FileOp { Open, Create, Read, Write, Seek, Close };
using FaultHook = std::function<int(FileOp op, const std::string& path)>;
// Empty hook: no faults. The hook runs on whichever thread does the file
// operation, with no lock held, so one that keeps state must make it
// thread-safe itself.
void SetFaultHook(FaultHook hook);

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Existing regular file, read only. Never blocks in the open (a FIFO or
  // a device is refused with kErrNotRegularFile). On failure the result is
  // closed, errno set and status() says what failed.
  static File OpenRead(const std::string& path, AccessHint hint = AccessHint::Sequential);
  // Existing regular file, read and write, not truncated; a symbolic link
  // at path is not followed.
  static File OpenReadWrite(const std::string& path);
  // A new file, read and write, replacing any entry of that name: the name
  // is removed first (a symbolic link goes, its target stays) and the file
  // is made with O_CREAT | O_EXCL | O_NOFOLLOW, so nothing is ever written
  // through an entry the job did not make.
  static File Create(const std::string& path, AccessHint hint = AccessHint::Normal);
  // A new file at path; fails with EEXIST when any entry has that name.
  static File CreateExclusive(const std::string& path, AccessHint hint = AccessHint::Normal);
  // A new file under a unique name: prefix followed by six random
  // characters (mkstemp), with the mode a created file gets.
  static File CreateTemp(const std::string& prefix, AccessHint hint = AccessHint::Normal);
  // CreateTemp for output that takes the name finalPath once complete.
  // Making it stands for creating finalPath: the fault hook sees a Create
  // of finalPath first.
  static File CreateTempFor(const std::string& finalPath, const std::string& prefix,
                            AccessHint hint = AccessHint::Normal);
  // A new file with a unique hidden name beside finalPath (O_EXCL, mode 0600),
  // for output that replaces finalPath only once it is complete. The handle
  // carries finalPath (messages and faults name the file the user asked
  // for); tempPath receives the name on disk. Unlike CreateTemp, the file
  // keeps 0600 until its owner gives it the final name's mode.
  static File CreateTemporary(const std::string& finalPath, std::string& tempPath);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes, looping over short reads until n bytes or end of
  // file. Returns the count, or -1 on error (errno set, status() kept).
  int64_t Read(void* buf, size_t n);
  // Reads at an absolute offset without moving the file position.
  int64_t ReadAt(void* buf, size_t n, int64_t offset);
  // ReadAt for a handle that several threads read at once: status() is
  // left alone and the failure comes back instead (value 0).
  Result<int64_t> ReadAtShared(void* buf, size_t n, int64_t offset) const;
  // Writes all n bytes or fails (errno set).
  Status Write(const void* buf, size_t n);
  Status WriteAt(const void* buf, size_t n, int64_t offset);
  // New position, or -1 on failure (errno set, status() kept).
  int64_t Seek(int64_t distance, SeekMethod method);
  int64_t Size() const;  // -1 on failure
  Status Close();        // fails when the close reported an error
  // Closes a file made under a temporary name and renames it to finalPath.
  // Taking the name stands for creating the file: the fault hook sees a
  // Create of finalPath before the close, and the handle stays open when
  // it fails that. CreateFailed (the hook or the rename) or CloseFailed.
  Status CloseAs(const std::string& finalPath);

  // Moves up to n bytes from source's position to this file's position in
  // the kernel (copy_file_range), and the rest by read and write through
  // scratch (n bytes at least) wherever the kernel cannot copy: another
  // file system, or an error whose side must be told apart. Fewer than n
  // bytes only at the end of the source. A failure is ReadFailed of the
  // source or WriteFailed of this file, kept as that handle's status().
  // The fault hook sees a Read of the source, then a Write of this file.
  Result<int64_t> CopyRangeFrom(File& source, size_t n, void* scratch);

  // The last failure of an operation on this handle (of its open, for a
  // handle that did not open); ok when none failed.
  const Status& status() const { return status_; }

  // A second handle on the same open file (sharing its position), which
  // stays usable when this one is closed. Closed on failure (errno set).
  File Duplicate() const;

  // Gives up ownership of the descriptor.
  int Release();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A handle that did not open, with the failure caught from errno.
  static File Failed(StatusCode code, const std::string& path);
  // Records the failure of an operation from errno and returns it.
  const Status& Fail(StatusCode code);
  int fd_ = -1;
  std::string path_;
  Status status_;
};

// Runs the fault hook for op on path. Returns the errno to fail with, 0 for
// none, -1 for a short read. For a step that stands for an operation
// without making the call itself (taking a final name stands for the
// create).
int CheckFault(FileOp op, const std::string& path);

// The mode a newly created file gets: 0666 less the process umask. For
// files made under a temporary name (mkstemp gives 0600) before they take
// their real name.
unsigned DefaultFileMode();

// Deletes a file; ok when it was removed or did not exist (DeleteFailed
// otherwise).
Status DeleteFile(const std::string& path);

// Renames from to to only when no entry is named to (EEXIST otherwise), so
// a finished file never replaces something that appeared meanwhile.
bool RenameNoReplace(const std::string& from, const std::string& to);

// errno-style code for an entry that is not a regular file (a FIFO, a
// device, a socket). GetSystemErrorText gives "not a regular file".
inline constexpr int kErrNotRegularFile = 0x1001;

}  // namespace tess
