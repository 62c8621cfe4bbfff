#pragma once
// What ffprobe and ffmpeg say of a container route's segment: its lines,
// the video's time stamps, the seconds of sound an audio track decodes to.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace tess::testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

inline std::string Probe(const std::string& path, const std::vector<std::string>& what) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.insert(argv.end(), {"-of", "csv=p=0", path});
  return RunCommand(argv).out;
}

// The smart split's name of segment n of a source named name: NAME_0000.EXT.
inline std::string SegmentName(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  char num[8];
  std::snprintf(num, sizeof num, "_%04d", n);
  return name.substr(0, dot) + num + name.substr(dot);
}

// Splits src in smart mode into segments of sizeKB beside it through the
// terminal program, which must end cleanly leaving only the segments, and
// say nothing but what warned says; gives their paths in order.
inline std::vector<std::string> SmartSplitParts(const std::string& dir, const std::string& name, size_t sizeKB,
                                                const std::string& warned = "") {
  const std::string src = dir + "/" + name;
  const CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=" + std::to_string(sizeKB)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, warned);
  std::vector<std::string> parts;
  while (PathExists(dir + "/" + SegmentName(name, int(parts.size()))))
    parts.push_back(dir + "/" + SegmentName(name, int(parts.size())));
  EXPECT_EQ(ListDir(dir).size(), parts.size() + 1) << "only the segments are written";
  return parts;
}

// A file name as a test's name: dots become underscores.
inline std::string TestNameOf(std::string name) {
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

inline double Number(const std::string& text) { return text.empty() ? -1 : std::atof(text.c_str()); }

// Seconds of decoded sound in audio track n (packet durations in Matroska
// are rounded to the millisecond, and laced blocks carry none).
inline double AudioSeconds(const std::string& path, int track = 0) {
  const CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:" + std::to_string(track), "-f",
                                      "s16le", "-ac", "1", "-ar", "48000", "-"});
  return double(r.out.size()) / 2 / 48000;
}

// Each video packet's time stamps in decode order, and its frames' display
// times, sorted.
struct VideoTimes {
  std::vector<double> dts, shown;
};

inline VideoTimes Times(const std::string& path) {
  VideoTimes t;
  for (const std::string& line :
       Lines(Probe(path, {"-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time,flags"}))) {
    const size_t comma = line.find(','), flags = line.rfind(',');
    // Frames an MP4 edit list hides are not shown.
    if (line.find('D', flags) != std::string::npos) continue;
    t.shown.push_back(Number(line.substr(0, comma)));
    // Matroska keeps no decode stamps.
    if (line.substr(comma + 1, flags - comma - 1) != "N/A") t.dts.push_back(Number(line.substr(comma + 1)));
  }
  std::sort(t.shown.begin(), t.shown.end());
  return t;
}

}  // namespace tess::testing
