#pragma once
// The rate and the time left of a job, from its progress (positions in KB),
// as the terminal program shows them: "12.5 MiB/s, 0:42 left".

#include <chrono>
#include <cstdint>
#include <string>

#include "job/frontend.h"

namespace tess::gui {

class ProgressRate {
 public:
  using Clock = std::chrono::steady_clock;
  // The text for state at now; empty until the phase (a range) has run long
  // enough to be measured, and when nothing is running.
  std::string Update(const ProgressState& state, Clock::time_point now);
  void Reset() { started_ = false; }

 private:
  bool started_ = false;
  int64_t high_ = 0;
  int64_t start_position_ = 0;
  Clock::time_point start_;
};

// A byte rate as people read it: "850 KiB/s", "12.5 MiB/s".
std::string RateText(double bytesPerSecond);

}  // namespace tess::gui
