#pragma once
// A time left as people read it, the same in the terminal and the window.

#include <string>

namespace tess {

// m:ss, or h:mm:ss from an hour on; "--:--" when it cannot be told
// (negative, or 100 hours and more).
std::string DurationText(double seconds);

}  // namespace tess
