/*
 * Collects error messages from FFmpeg's log callback and from direct calls into one state shared
 * under a mutex. Only the first report after a reset sets the text; later ones just raise the
 * flag.
 */
#include "media/render_errors.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace tess {
namespace {

std::mutex g_mutex;
RenderErrorState g_state;

void Callback(void* avcl, int level, const char* fmt, va_list vl) {
  // FFmpeg's levels grow as messages matter less, so this keeps errors and anything graver.
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string component;
  if (avcl) {
    const AVClass* cls = *static_cast<AVClass**>(avcl);
    if (cls && cls->item_name) component = cls->item_name(avcl);
  }
  LogRenderError(level, text, component);
}

}  // namespace

RenderErrorState RenderErrors() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

void ClearRenderErrorFlag() {
  // The count stays, so the next report raises the flag again but leaves the first text in place.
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
  // count goes from 0 to 1 and stops there: it marks that the text is taken.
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

// FFmpeg has one log callback for the whole process, so messages from other threads arrive here
// too.
ScopedRenderErrorLog::ScopedRenderErrorLog() { av_log_set_callback(Callback); }
ScopedRenderErrorLog::~ScopedRenderErrorLog() { av_log_set_callback(av_log_default_callback); }

}  // namespace tess
