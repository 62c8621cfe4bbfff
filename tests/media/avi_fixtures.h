#pragma once
// AVI fixtures made with the ffmpeg command, one per codec the smart cut
// handles, and what the checks read back from a segment with ffmpeg's own
// tools.

#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct AviFixture {
  const char* name;
  std::vector<std::string> video;  // ffmpeg encoder arguments
  std::vector<std::string> audio;
  const char* fourcc;  // as ffprobe shows the tag
  bool intraOnly;
  bool hasAudio() const { return audio.empty() || audio[0] != "-an"; }
};

// 176x144, 25 fps, 6 s: short GOPs (12 frames) so every split has several.
inline const std::vector<AviFixture>& AviFixtures() {
  static const std::vector<AviFixture> fixtures = {
      {"dx50",
       {"-c:v", "mpeg4", "-vtag", "DX50", "-bf", "2", "-g", "12", "-q:v", "4"},
       {"-c:a", "libmp3lame", "-b:a", "64k"},
       "DX50",
       false},
      {"xvid", {"-c:v", "libxvid", "-bf", "2", "-g", "12", "-q:v", "4"}, {"-c:a", "pcm_s16le"}, "xvid", false},
      {"h264",
       {"-c:v", "libx264", "-bf", "3", "-g", "12", "-crf", "26"},
       {"-c:a", "libmp3lame", "-b:a", "64k"},
       "H264",
       false},
      {"div3", {"-c:v", "msmpeg4", "-vtag", "DIV3", "-g", "12", "-q:v", "4"}, {"-c:a", "pcm_s16le"}, "DIV3", false},
      {"mp43", {"-c:v", "msmpeg4", "-g", "12", "-q:v", "4"}, {"-c:a", "libmp3lame", "-b:a", "64k"}, "MP43", false},
      {"mjpg", {"-c:v", "mjpeg", "-q:v", "5"}, {"-c:a", "libmp3lame", "-b:a", "64k"}, "MJPG", true},
      {"bgr24", {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}, {"-c:a", "pcm_s16le"}, "", true},
      {"fmp4_silent", {"-c:v", "mpeg4", "-bf", "1", "-g", "12", "-q:v", "4"}, {"-an"}, "FMP4", false},
  };
  return fixtures;
}

// Test names and failure output show the fixture by name.
inline void PrintTo(const AviFixture& f, std::ostream* os) { *os << f.name; }

inline bool MakeAviFixture(const AviFixture& f, const std::string& path, double seconds = 6,
                           std::string* why = nullptr) {
  std::vector<std::string> a = {"ffmpeg", "-y",
                                "-v",     "error",
                                "-f",     "lavfi",
                                "-i",     "testsrc2=size=176x144:rate=25",
                                "-f",     "lavfi",
                                "-i",     "sine=frequency=440:sample_rate=44100",
                                "-t",     std::to_string(seconds)};
  a.insert(a.end(), f.video.begin(), f.video.end());
  a.insert(a.end(), f.audio.begin(), f.audio.end());
  return RunFfmpegStored(a, path, why);
}

struct StreamFacts {
  std::string codec;
  std::string tag;
};

// The codec and tag of the first stream of a kind ("v" or "a").
inline StreamFacts ProbeStream(const std::string& path, const char* kind) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", std::string(kind) + ":0", "-show_entries",
                                "stream=codec_name,codec_tag_string", "-of", "csv=p=0", path});
  StreamFacts f;
  std::string line = r.out.substr(0, r.out.find('\n'));
  size_t comma = line.find(',');
  f.codec = line.substr(0, comma);
  if (comma != std::string::npos) f.tag = line.substr(comma + 1);
  return f;
}

// Total and longest packet duration of the first audio stream, seconds.
inline std::pair<double, double> AudioPacketSeconds(const std::string& path) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "packet=duration_time", "-of", "csv=p=0", path});
  std::istringstream in(r.out);
  std::string line;
  double total = 0, longest = 0;
  while (std::getline(in, line)) {
    try {
      double d = std::stod(line);
      total += d;
      longest = std::max(longest, d);
    } catch (...) {
    }
  }
  return {total, longest};
}

// The luma plane of every decoded picture, in display order.
inline std::vector<std::string> LumaFrames(const std::string& path, int width = 176, int height = 144) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f",
                                "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::string> frames;
  const size_t n = size_t(width) * size_t(height);
  for (size_t at = 0; at + n <= r.out.size(); at += n) frames.push_back(r.out.substr(at, n));
  return frames;
}

inline double Psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace tess::testing
