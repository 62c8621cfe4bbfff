#pragma once
// What the media libraries report while a segment is rendered: the first
// error text, an error count and a flag set on every report. A scope
// routes FFmpeg's error-level lines into it for the length of one render
// (media/av_log.h).

#include <string>

namespace tess {

struct RenderErrorState {
  bool flag = false;
  int count = 0;
  std::string text;
};

// A copy of the current state.
RenderErrorState RenderErrors();
void ClearRenderErrorFlag();
// Clears flag and count (the text is replaced by the next first report).
void ResetRenderErrors();
// Records one report as the libraries' log callback does.
void LogRenderError(int code, const std::string& text, const std::string& extra);

// The line a write failure adds to a render's message, naming the file
// and the system's reason ("" when err is 0).
std::string WriteErrorLine(const std::string& file, int err);
// The errno an FFmpeg error code carries, or 0 for FFmpeg's own codes.
int ErrnoOfAvError(int averr);

// While alive, FFmpeg's messages at error level go to the state above
// instead of standard error.
class ScopedRenderErrorLog {
 public:
  ScopedRenderErrorLog();
  ~ScopedRenderErrorLog();
  ScopedRenderErrorLog(const ScopedRenderErrorLog&) = delete;
  ScopedRenderErrorLog& operator=(const ScopedRenderErrorLog&) = delete;
};

}  // namespace tess
