/*
 * Keeps one record of render errors for the whole process, with access to it under a mutex, and
 * turns error codes into text or errno values. The first report after a reset sets the text; later
 * ones only raise the flag.
 */
#include "media/render_errors.h"

#include <cstdio>
#include <mutex>

#include "media/av_common.h"
#include "media/av_log.h"
#include "platform/file_util.h"

namespace tess {
namespace {

std::mutex g_mutex;
RenderErrorState g_state;

}  // namespace

RenderErrorState RenderErrors() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

void ClearRenderErrorFlag() {
  std::lock_guard lock(g_mutex);
  g_state.flag = false;
}

void ResetRenderErrors() {
  std::lock_guard lock(g_mutex);
  g_state.flag = false;
  g_state.count = 0;
}

void LogRenderError(int code, const std::string& text, const std::string& extra) {
  std::lock_guard lock(g_mutex);
  // count goes from 0 to 1 and stays there until ResetRenderErrors, so clearing just the flag does
  // not let a new text in.
  if (g_state.count == 0) {
    // The text is cut as the platform's conversion cut it.
    std::string t = text.substr(0, 256);
    char head[400];
    std::snprintf(head, sizeof head, "FFmpeg Error:\n\nError Code:  %d  -  %s\n", code, t.c_str());
    g_state.text = head;
    if (!extra.empty()) g_state.text += "\nExtra Info:  " + extra + "\n";
    g_state.count = 1;
  }
  g_state.flag = true;
}

std::string WriteErrorLine(const std::string& file, int err) {
  if (err == 0) return "";
  return "\n\nWrite error on file:  " + file + "  -  " + GetSystemErrorText(err);
}

int ErrnoOfAvError(int averr) {
  // FFmpeg's own codes are tags far above any errno.
  constexpr int kErrnoLimit = 4096;
  // -5 gives 5, while the tag behind AVERROR_EOF lies far above the limit and gives 0.
  const int e = AVUNERROR(averr);
  return averr < 0 && e < kErrnoLimit ? e : 0;
}

ScopedRenderErrorLog::ScopedRenderErrorLog() { BeginRenderErrorCapture(); }
ScopedRenderErrorLog::~ScopedRenderErrorLog() { EndRenderErrorCapture(); }

}  // namespace tess
