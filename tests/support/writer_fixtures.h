#pragma once
// Fixtures made by writers other than ffmpeg: GStreamer's avimux (x264)
// and asfmux (WMV), and dvgrab reading a raw DV stream from standard
// input. Each recipe is one shell line whose output is "$0", kept in the
// fixture store like ffmpeg's; a test skips when its tool is missing.

#include <string>
#include <vector>

#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {

inline bool HaveProgram(const std::string& name) {
  return RunCommand({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

// gst-launch-1.0 with every named element.
inline bool HaveGstElements(const std::vector<std::string>& elements) {
  if (!HaveProgram("gst-launch-1.0") || !HaveProgram("gst-inspect-1.0")) return false;
  for (const std::string& e : elements)
    if (RunCommand({"gst-inspect-1.0", "--exists", e}).exitCode != 0) return false;
  return true;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string ShellLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + ShellQuote(a);
  return out;
}

// Runs script in bash with path as "$0" (or copies its stored output); ""
// on success, else the complaint. A pipe fails when any of its commands
// does: nothing half made is kept.
inline std::string MakeByShell(const std::string& script, const std::string& path) {
  std::string why;
  return RunFfmpegStored({"bash", "-c", "set -o pipefail; " + script}, path, &why) ? std::string() : "failed: " + why;
}

// ffmpeg's picture (the command without its output, ending in "-f FORMAT")
// through gst-launch-1.0: a YUV4MPEG stream decoded by y4mdec, then
// pipeline, which must end in a muxer.
inline std::string GstFromFfmpeg(std::vector<std::string> ffmpegArgs, const std::string& pipeline) {
  ffmpegArgs.push_back("-");
  return ShellLine(ffmpegArgs) + " | gst-launch-1.0 -q fdsrc fd=0 ! y4mdec ! " + pipeline +
         " ! filesink location=\"$0\"";
}

// dvgrab's -stdin capture of the raw DV stream that ffmpegArgs (ending in
// "-f dv") writes, as format ("dv1" or "dv2"). dvgrab takes a short read
// from a pipe for its end, so it reads a file; and as it sometimes stops
// early all the same, the capture is kept only when it holds every frame.
// It names its file after a base name in the working directory (a dot in
// a folder above would be taken for an extension).
inline std::string DvgrabFromFfmpeg(const std::vector<std::string>& ffmpegArgs, const std::string& format, int frames) {
  const std::string lines[] = {
      "d=$(mktemp -d) || exit 1",
      "trap 'rm -rf \"$d\"' EXIT",
      ShellLine(ffmpegArgs) + " \"$d/raw.dv\" && cd \"$d\" || exit 1",
      "for try in 1 2 3 4 5; do",
      "  rm -f g*.avi",
      "  timeout 10 dvgrab -stdin -format " + format + " -size 0 g <raw.dv >/dev/null 2>&1",
      "  f=$(ls g*.avi 2>/dev/null | head -n 1)",
      "  n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "
      "\"$f\")",
      "  if [ -n \"$f\" ] && [ \"$n\" = " + std::to_string(frames) + " ]; then mv \"$f\" \"$0\"; exit 0; fi",
      "done",
      "echo dvgrab did not capture every frame >&2",
      "exit 1",
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\n";
  return script;
}

// Lines the media libraries write when their log escapes the program's own.
inline bool HasLibraryLines(const std::string& err) {
  for (const char* mark : {"[avi @", "Switching to NI mode", "[swscaler", "[asf @", "[h264 @", "[mpeg4 @"})
    if (err.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace tess::testing
