#pragma once
// Advisory locks (flock) on hidden lock files, so that two jobs never write
// the same names at once, and the small durable files that say what a job
// was doing when it was stopped.

#include <string>
#include <vector>

namespace tess {

// "dir/.name<suffix>" beside path; a long name is cut, as the rebuild's
// hidden temporary file cuts it, so the hidden one still fits.
std::string HiddenCompanionPath(const std::string& path, const char* suffix);

class FileLock {
 public:
  enum class State { Held, Busy, Unavailable };

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes an exclusive lock on lockPath (made when missing) without
  // waiting: Held; Busy while another open of it holds the lock;
  // Unavailable when the file cannot be made (a read-only folder), where
  // no job can write either.
  static FileLock TryAcquire(const std::string& lockPath);

  State state() const { return state_; }
  // A note kept in the lock file itself while the lock is held (what the
  // holder has made, for the next holder to find if this one is killed);
  // replaced whole, flushed to the disk. Recorded() reads it back.
  bool Record(const std::string& bytes);
  std::string Recorded() const;
  // Removes the lock file, then lets the lock go. One who opened the old
  // file meanwhile finds it gone once locked, and starts again.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
  State state_ = State::Unavailable;
};

// True when path is a regular file of ours that no open descriptor, in
// this process or any other, holds (a write lease can be taken on it):
// what a killed job left. False when it is held or that cannot be told
// (a file system without leases).
bool IsAbandonedFile(const std::string& path);

// Names in dir (no "." or "..") that begin with prefix.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix);

// Replaces path with bytes as one step: a fixed sibling name
// (path + ".new", safe while the caller holds the names' lock) is written,
// flushed to the disk and renamed over path, and the folder is flushed.
// False on any failure (the sibling is removed).
bool ReplaceFileDurably(const std::string& path, const std::string& bytes);

}  // namespace tess
