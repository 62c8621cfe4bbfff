/*
 * Formats a time in seconds, rounding first so that 3599.6 prints as 1:00:00.
 */
#include "platform/duration_text.h"

#include <cmath>
#include <cstdio>

namespace tess {

std::string DurationText(double seconds) {
  // Written as a negation so that NaN is refused too.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace tess
