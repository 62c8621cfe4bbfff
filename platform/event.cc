#include "platform/event.h"

#include <thread>

namespace tess {
namespace {
// WaitAny waiters are rare (one worker); a process-wide condition variable
// that every Set notifies keeps the two events independent.
std::mutex g_any_mutex;
std::condition_variable g_any_cv;
}  // namespace

bool Event::ConsumeLocked() {
  if (!signalled_) return false;
  if (mode_ == Reset::Auto) signalled_ = false;
  return true;
}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> lock(g_any_mutex);
  g_any_cv.notify_all();
}

void Event::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ConsumeLocked();
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
  ConsumeLocked();
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
  return ConsumeLocked();
}

int Event::WaitAny(Event& a, Event& b) {
  std::unique_lock<std::mutex> any(g_any_mutex);
  for (;;) {
    if (a.IsSet()) return 0;
    if (b.IsSet()) return 1;
    g_any_cv.wait_for(any, std::chrono::milliseconds(100));
  }
}

}  // namespace tess
