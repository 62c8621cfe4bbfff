#pragma once
// Clang's thread-safety attributes, so `clang -Wthread-safety` checks which
// lock guards which field. They expand to nothing on other compilers.
// std::mutex carries no attributes in libstdc++, hence the small Mutex and
// MutexLock below; condition variables wait on MutexLock::native().

#include <mutex>

#if defined(__clang__)
#define TESS_THREAD_ATTR(x) __attribute__((x))
#else
#define TESS_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) TESS_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY TESS_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) TESS_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TESS_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TESS_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TESS_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TESS_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESS_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESS_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESS_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESS_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TESS_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESS_THREAD_ATTR(no_thread_safety_analysis)

namespace tess {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let a caller step out of it
// for a while (for example around a blocking call).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  // Takes over a Mutex the caller has locked (after a successful try_lock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : lock_(mutex.native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  // For std::condition_variable::wait; the lock is held again when it returns.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tess
