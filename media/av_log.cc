#include "media/av_log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "job/log.h"
#include "media/render_errors.h"
#include "platform/text_escape.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tess {
namespace {

// Plain counters and flags: the callback runs on the libraries' threads
// and must stay cheap for the lines nobody wants.
std::atomic<int> g_logging_jobs{0};
std::atomic<int> g_render_scopes{0};
std::atomic<bool> g_terminal_shown{false};

const char* LevelName(int level) {
  if (level <= AV_LOG_FATAL) return "fatal";
  if (level <= AV_LOG_ERROR) return "error";
  if (level <= AV_LOG_WARNING) return "warning";
  return "note";
}

std::string Component(void* avcl) {
  if (!avcl) return {};
  const AVClass* cls = *static_cast<AVClass**>(avcl);
  return cls && cls->item_name ? cls->item_name(avcl) : "";
}

// One reported line without its line break; with prefix, led by the
// reporting component's "[name @ address] ".
std::string FormatLine(void* avcl, int level, const char* fmt, va_list vl, bool prefix) {
  char buffer[1024];
  int printPrefix = prefix ? 1 : 0;
  av_log_format_line2(avcl, level, fmt, vl, buffer, sizeof buffer, &printPrefix);
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void ShowOnTerminal(const std::string& component, const std::string& text) {
  std::string line = "FFmpeg: ";
  if (!component.empty()) line += "[" + component + "] ";
  line += text;
  // Over a progress line, the line is cleared first.
  const char* clear = ::isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "";
  std::fprintf(stderr, "%s%s: warning: %s\n", clear, program_invocation_short_name, EscapeControlBytes(line).c_str());
  std::fflush(stderr);
}

void Callback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_INFO) return;
  const bool logging = g_logging_jobs.load(std::memory_order_relaxed) > 0;
  const bool error = level <= AV_LOG_ERROR;
  const bool render = error && g_render_scopes.load(std::memory_order_relaxed) > 0;
  const bool terminal = error && !render && !g_terminal_shown.load(std::memory_order_relaxed);
  if (!logging && !render && !terminal) return;

  const std::string component = Component(avcl);
  if (render) {
    // The render's error text keeps the library's own prefix.
    va_list copy;
    va_copy(copy, vl);
    LogRenderError(level, FormatLine(avcl, level, fmt, copy, true), component);
    va_end(copy);
  }
  const std::string text = FormatLine(avcl, level, fmt, vl, false);
  if (text.empty()) return;
  if (logging) {
    std::string line = std::string("FFmpeg:  ") + LevelName(level) + ": ";
    if (!component.empty()) line += "[" + component + "] ";
    WriteLog(EscapeControlBytes(line + text));
  }
  // One line a job: the first error, shown by whichever thread reports it.
  if (terminal && !g_terminal_shown.exchange(true)) ShowOnTerminal(component, text);
}

}  // namespace

void InstallLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(Callback); });
}

namespace {
// From the moment the media code is loaded: no probe or decode, whoever
// opens it first, reaches the library's own printer on standard error.
[[maybe_unused]] const bool g_installed_at_load = (InstallLibraryLog(), true);
}  // namespace

ScopedLibraryLog::ScopedLibraryLog(bool logging) : logging_(logging) {
  InstallLibraryLog();
  g_terminal_shown = false;
  if (logging_) ++g_logging_jobs;
}

ScopedLibraryLog::~ScopedLibraryLog() {
  if (logging_) --g_logging_jobs;
}

void BeginRenderErrorCapture() {
  InstallLibraryLog();
  ++g_render_scopes;
}

void EndRenderErrorCapture() { --g_render_scopes; }

}  // namespace tess
