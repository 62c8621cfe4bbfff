#pragma once
// Media fixtures made with the ffmpeg command, and decoding through it.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

inline bool HaveFfmpeg() {
  static const bool have =
      RunCommand({"ffmpeg", "-version"}).exitCode == 0 && RunCommand({"ffprobe", "-version"}).exitCode == 0;
  return have;
}

enum class Fixture { Mpeg1, Vcd, Mpeg2, Asf, Avi };

// Writes the fixture to path; false (with the reason in why) when ffmpeg failed.
inline bool MakeFixture(Fixture f, const std::string& path, std::string* why = nullptr) {
  std::vector<std::string> a = {"ffmpeg", "-y", "-v", "error"};
  auto add = [&](std::initializer_list<const char*> more) {
    for (const char* m : more) a.push_back(m);
  };
  switch (f) {
    case Fixture::Mpeg1:  // about 6.8 MB: four segments of 2048 KB; open GOPs
      add({"-f",       "lavfi",      "-i",       "testsrc2=size=320x240:rate=25",
           "-f",       "lavfi",      "-i",       "sine=frequency=440:sample_rate=44100",
           "-t",       "48",         "-vf",      "noise=alls=30:allf=t",
           "-c:v",     "mpeg1video", "-b:v",     "1M",
           "-minrate", "1M",         "-maxrate", "1M",
           "-bufsize", "1M",         "-g",       "12",
           "-bf",      "2",          "-c:a",     "mp2",
           "-b:a",     "128k",       "-f",       "mpeg"});
      break;
    case Fixture::Vcd:  // about 3.5 MB
      add({"-f", "lavfi", "-i", "testsrc2=size=352x240:rate=30000/1001", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=44100", "-t", "20", "-target", "ntsc-vcd"});
      break;
    case Fixture::Mpeg2:
      add({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-c:v", "mpeg2video", "-f", "vob"});
      break;
    case Fixture::Asf: add({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-f", "asf"}); break;
    case Fixture::Avi: add({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-f", "avi"}); break;
  }
  // The encoder cuts each picture into one slice per thread, and by default
  // takes a thread per CPU: a fixed count makes the same bytes on every
  // machine. With this one, the Mpeg1 fixture's first cut has a pack header
  // that precedes two GOP headers.
  add({"-threads", "9"});
  return RunFfmpegStored(a, path, why);
}

// The frames ffmpeg decodes from the video of path, -1 when it reads none.
inline int64_t DecodedFrames(const std::string& path) {
  CommandResult r = RunCommand({"ffprobe", "-v", "quiet", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames", "-of", "csv=p=0", path});
  if (r.out.empty() || r.out[0] < '0' || r.out[0] > '9') return -1;
  return std::atoll(r.out.c_str());
}

// MD5 of each decoded picture of the first video stream, in display order.
inline std::vector<std::string> FrameMd5s(const std::string& path) {
  CommandResult r = RunCommand(
      {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    out.push_back(md5);
  }
  return out;
}

struct PictureInfo {
  std::string type;        // "I", "P", "B"
  int64_t packetPos = -1;  // file offset of the packet the picture began in
};

// The decoded pictures of the first video stream in display order.
inline std::vector<PictureInfo> Pictures(const std::string& path) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=pkt_pos,pict_type", "-of", "csv=p=0", path});
  std::vector<PictureInfo> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t comma = line.find(',');
    if (line.empty() || comma == std::string::npos) continue;
    PictureInfo p;
    try {
      p.packetPos = std::stoll(line.substr(0, comma));
    } catch (...) {
    }
    p.type = line.substr(comma + 1);
    while (!p.type.empty() && (p.type.back() == ',' || p.type.back() == ' ')) p.type.pop_back();
    out.push_back(p);
  }
  return out;
}

struct DecodeResult {
  int exitCode = -1;
  int complaints = 0;  // lines the decoder wrote at level error
  std::string text;
};

inline DecodeResult Decode(const std::string& path) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  DecodeResult d;
  d.exitCode = r.exitCode;
  d.text = r.err;
  std::istringstream in(r.err);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) ++d.complaints;
  return d;
}

}  // namespace tess::testing
