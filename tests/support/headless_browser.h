#pragma once
// Media files played in headless Chromium: one <video> element of a local
// page plays each file to its end, driven over the DevTools protocol on a
// pipe (--remote-debugging-pipe), so the test waits for the page's own
// answer instead of a clock.

#include <cstdint>
#include <string>
#include <vector>

namespace tess::testing {

// What the page saw of one file.
struct PlayedFile {
  std::string file;
  bool ended = false;  // the "ended" event came
  std::string error;   // the element's error, or why play() failed
  double duration = 0, position = 0;
  int width = 0, height = 0;
  // Coded bytes the browser's decoders took (Chromium's counters).
  int64_t videoBytes = -1, audioBytes = -1;
};

struct BrowserRun {
  bool ok = false;  // the browser ran and the page answered for every file
  std::string why;  // else what went wrong, with the browser's log
  std::vector<PlayedFile> played;
};

// The Chromium program, or "" when none is installed.
std::string ChromiumPath();

// Plays files (absolute paths) one after the other in one <video> element
// at rate times real time, sound muted, and saves a PNG of the page (320x240) after
// the last one ended to screenshot (when not empty). Gives up after
// timeoutSeconds in all.
BrowserRun PlayInChromium(const std::vector<std::string>& files, const std::string& screenshot, double rate,
                          int timeoutSeconds);

}  // namespace tess::testing
