/*
 * Averages the speed over the whole current phase, from the first state seen in it, so a short
 * stall changes the figures gradually.
 */
#include "app/gui/progress_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/duration_text.h"

namespace tess::gui {

std::string RateText(double bytesPerSecond) {
  const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int u = 0;
  // Stops at the last unit, so larger rates stay in GiB/s. For 13107200 the steps are 12800 and
  // 12.5, giving "12.5 MiB/s"; from 100 up the decimal is dropped.
  while (bytesPerSecond >= 1024.0 && u < 3) {
    bytesPerSecond /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, bytesPerSecond < 100.0 && u > 0 ? "%.1f %s" : "%.0f %s", bytesPerSecond, units[u]);
  return text;
}

std::string ProgressRate::Update(const ProgressState& state, Clock::time_point now) {
  if (state.statusLine.empty() && state.amountLine.empty()) {
    started_ = false;
    return std::string();
  }
  // A new range is a new phase (a split's parity, a segment rebuilt from it).
  if (!started_ || state.rangeHigh != high_ || state.position < start_position_) {
    started_ = true;
    high_ = state.rangeHigh;
    start_position_ = state.position;
    start_ = now;
    return std::string();
  }
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double doneKB = static_cast<double>(state.position - start_position_);
  // Past this check both seconds and kbPerSecond are above zero, which the two divisions below
  // depend on.
  if (seconds < 0.5 || doneKB <= 0) return std::string();
  const double kbPerSecond = doneKB / seconds;
  const double leftKB = static_cast<double>(std::max<int64_t>(state.rangeHigh - state.position, 0));
  return RateText(kbPerSecond * 1024.0) + ", " + DurationText(leftKB / kbPerSecond) + " left";
}

}  // namespace tess::gui
