#pragma once
// The preview window's tools in the terminal program: find the next
// keyframe, black frame or fade frame, and grab a frame as a bitmap.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace tess {

class FrontEnd;

struct PreviewToolRequest {
  std::string find;  // "keyframe", "black" or "fade"; empty: no search
  double at = 0.0;   // seconds
  bool reverse = false;
  std::optional<double> grab;  // seconds
  std::string out;             // the bitmap file
  bool any() const { return !find.empty() || grab.has_value(); }
};

// Runs the request on file. Prints the found position ("%d:%07.4f  -  %d")
// or the written bitmap's name on out; messages go to ui. Returns the exit
// code: 0 found or written, 1 nothing found or failed. interrupted is asked
// while a scan runs.
int RunPreviewTool(FrontEnd& ui, const std::string& file, const PreviewToolRequest& req, std::ostream& out,
                   const std::function<bool()>& interrupted, bool showProgress);

}  // namespace tess
