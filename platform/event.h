#pragma once
// Auto-reset and manual-reset events on a mutex and a condition variable.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace tess {

class Event {
 public:
  enum class Reset { Auto, Manual };
  explicit Event(Reset mode) : mode_(mode) {}

  void Set();
  void ResetEvent();
  // Zero-timeout test. An auto-reset event is consumed by a true answer.
  bool IsSet();
  // Waits without time-out.
  void Wait();
  // Waits at most timeout; true when signalled.
  bool WaitFor(std::chrono::milliseconds timeout);

  // Waits until a or b is signalled; returns 0 for a, 1 for b (a wins when
  // both are). An auto-reset event that wakes the caller is consumed.
  static int WaitAny(Event& a, Event& b);

 private:
  bool ConsumeLocked() REQUIRES(mutex_);
  const Reset mode_;
  Mutex mutex_;
  bool signalled_ GUARDED_BY(mutex_) = false;
  std::condition_variable cv_;
};

}  // namespace tess
