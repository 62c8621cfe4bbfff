#pragma once
// Small media fixtures for the preview tools, made with ffmpeg, and the
// answers an independent decoder gives for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

inline std::string MakeMedia(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"ffmpeg", "-y", "-v", "error"};
  a.insert(a.end(), args.begin(), args.end());
  std::string why;
  return RunFfmpegStored(a, path, &why) ? std::string() : why;
}

// MPEG-1 program stream, 160x120 at 25 fps, 4 s, GOPs of 12 with B-pictures.
inline std::vector<std::string> KeyframeMpegArgs() {
  return {"-f",   "lavfi", "-i",   "testsrc=size=160x120:rate=25",
          "-t",   "4",     "-c:v", "mpeg1video",
          "-g",   "12",    "-bf",  "2",
          "-b:v", "300k",  "-f",   "mpeg"};
}
// AVI with MPEG-4 part 2 video, keyframes every 10 frames.
inline std::vector<std::string> KeyframeAviArgs() {
  return {
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "3", "-c:v", "mpeg4", "-g", "10", "-bf", "0", "-q:v",
      "5",  "-f",    "avi"};
}
// The same with two B-frames between anchors: a keyframe shows after the
// B-frames stored behind it.
inline std::vector<std::string> KeyframeBFramesAviArgs() {
  std::vector<std::string> a = KeyframeAviArgs();
  *(std::find(a.begin(), a.end(), "-bf") + 1) = "2";
  return a;
}
// 1.2 s of picture, 0.8 s of black, then 2 s of picture (inputs 0, 1, 2),
// joined by filter and coded by codec into format.
inline std::vector<std::string> SolidClipArgs(const std::string& filter, const std::string& codec,
                                              const std::string& format) {
  return {"-f",
          "lavfi",
          "-i",
          "testsrc=size=160x120:rate=25:duration=1.2",
          "-f",
          "lavfi",
          "-i",
          "color=black:size=160x120:rate=25:duration=0.8",
          "-f",
          "lavfi",
          "-i",
          "testsrc=size=160x120:rate=25:duration=2",
          "-filter_complex",
          filter,
          "-c:v",
          codec,
          "-q:v",
          "3",
          "-f",
          format};
}
// The solid clip as MPEG-1, the last 2 s fading to white from 0.5 s to
// 1.5 s of it.
inline constexpr const char* kSolidFadeFilter = "[2]fade=t=out:st=0.5:d=1:color=white[f];[0][1][f]concat=n=3:v=1:a=0";
inline std::vector<std::string> SolidMpegArgs() { return SolidClipArgs(kSolidFadeFilter, "mpeg1video", "mpeg"); }
// The solid clip in AVIs whose pictures carry no presentation stamps:
// H.264 every picture intra, and MPEG-4 with two B-frames between anchors
// (displayed out of file order).
inline std::vector<std::string> SolidH264IntraAviArgs() {
  std::vector<std::string> a = SolidClipArgs(kSolidFadeFilter, "libx264", "avi");
  a.insert(a.end(), {"-g", "1", "-pix_fmt", "yuv420p"});
  return a;
}
inline std::vector<std::string> SolidBFramesAviArgs() {
  std::vector<std::string> a = SolidClipArgs(kSolidFadeFilter, "mpeg4", "avi");
  a.insert(a.end(), {"-bf", "2", "-g", "12"});
  return a;
}
// The solid clip as YUV4MPEG for another writer (ffmpeg's command).
inline std::vector<std::string> SolidY4mArgs() {
  std::vector<std::string> a = {"ffmpeg", "-v", "error"};
  std::vector<std::string> clip =
      SolidClipArgs(std::string(kSolidFadeFilter) + ",format=yuv420p", "wrapped_avframe", "yuv4mpegpipe");
  a.insert(a.end(), clip.begin(), clip.end());
  return a;
}
// GStreamer's avimux over x264 with B-frames (the decoder reorders them).
inline constexpr const char* kGstX264AviPipeline = "x264enc bframes=2 key-int-max=25 ! avimux";

struct ProbedFrame {
  double time = 0;  // seconds from the first frame; negative when unknown
  std::string type;
  bool key = false;
};

// The decoded frames of the first video stream as ffprobe lists them.
inline std::vector<ProbedFrame> ProbeFrames(const std::string& path) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=best_effort_timestamp_time,pict_type,key_frame", "-of", "csv=p=0", path});
  std::vector<ProbedFrame> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, time, type;
    if (!std::getline(f, key, ',') || !std::getline(f, time, ',') || !std::getline(f, type, ',')) continue;
    ProbedFrame p;
    p.key = key == "1";
    try {
      p.time = std::stod(time);
    } catch (...) {
      p.time = -1;  // the decoder gave the picture no time
    }
    p.type = type.substr(0, 1);
    out.push_back(p);
  }
  if (!out.empty()) {
    double first = out.front().time;
    for (auto& p : out)
      if (p.time >= 0) p.time -= first;
  }
  return out;
}

// Every decoded frame as packed 3-byte pixels, last row first (as the
// bitmap and the frame tests take them), by ffmpeg's own decoder.
inline std::vector<std::vector<uint8_t>> DecodeBottomUp(const std::string& path, int width, int height) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                "-sws_flags", "bilinear", "-pix_fmt", "bgr24", "-f", "rawvideo", "-"});
  const size_t row = static_cast<size_t>(width) * 3;
  const size_t frame = row * height;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + frame <= r.out.size(); at += frame) {
    std::vector<uint8_t> f(frame);
    for (int y = 0; y < height; ++y)
      std::copy_n(r.out.begin() + static_cast<long>(at + row * (height - 1 - y)), row, f.begin() + row * y);
    out.push_back(std::move(f));
  }
  return out;
}

// The 95 % rule, counted over every pixel: black when all three bytes are
// at most 30; fade when all lie within 15 of the centre pixel's.
inline bool IsTargetFrame(const std::vector<uint8_t>& f, int width, int height, bool black) {
  size_t ref = 3 * (static_cast<size_t>(height + 1) * (width / 2));
  size_t count = static_cast<size_t>(width) * height, matches = 0;
  for (size_t i = 0; i < count; ++i) {
    bool all = true;
    for (int c = 0; c < 3; ++c) {
      int v = f[3 * i + c];
      int r = f[ref + c];
      all = all && (black ? v <= 30 : (v >= r - 15 && v <= r + 15));
    }
    matches += all;
  }
  return static_cast<double>(matches) / static_cast<double>(count) > static_cast<double>(0.95f);
}

}  // namespace tess::testing
