#include "platform/event.h"

#include <thread>

namespace tess {
namespace {
// WaitAny waiters are rare (one worker); a process-wide condition variable
// that every Set notifies keeps the two events independent. Never
// destroyed: a helper thread (the terminal's signal thread) may still Set
// an event while the process runs its exit handlers.
struct AnyWaiters {
  std::mutex mutex;
  std::condition_variable cv;
};
AnyWaiters& Any() {
  static AnyWaiters* any = new AnyWaiters;
  return *any;
}
}  // namespace

bool Event::ConsumeLocked() {
  if (!signalled_) return false;
  if (mode_ == Reset::Auto) signalled_ = false;
  return true;
}

void Event::Set() {
  {
    MutexLock lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
  AnyWaiters& any = Any();
  std::lock_guard<std::mutex> lock(any.mutex);
  any.cv.notify_all();
}

void Event::ResetEvent() {
  MutexLock lock(mutex_);
  signalled_ = false;
}

bool Event::IsSet() {
  MutexLock lock(mutex_);
  return ConsumeLocked();
}

void Event::Wait() {
  MutexLock lock(mutex_);
  cv_.wait(lock.native(), [this]() REQUIRES(mutex_) { return signalled_; });
  ConsumeLocked();
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  if (!cv_.wait_for(lock.native(), timeout, [this]() REQUIRES(mutex_) { return signalled_; })) return false;
  return ConsumeLocked();
}

int Event::WaitAny(Event& a, Event& b) {
  AnyWaiters& waiters = Any();
  std::unique_lock<std::mutex> any(waiters.mutex);
  for (;;) {
    if (a.IsSet()) return 0;
    if (b.IsSet()) return 1;
    waiters.cv.wait_for(any, std::chrono::milliseconds(100));
  }
}

}  // namespace tess
