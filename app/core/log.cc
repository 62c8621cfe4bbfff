/*
 * Appends lines to the log file, opening and closing it for each line so that no handle is held
 * between calls. When the file cannot be opened the line is dropped, and the user is told through
 * the front end set by SetLogNoticeFrontEnd, at most once per run.
 */
#include "app/core/log.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "app/core/frontend.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace tess {
namespace {
std::atomic<FrontEnd*> g_notice_ui{nullptr};
std::atomic<bool> g_notice_shown{false};
}  // namespace

// A value of 255 with the text "Size" gives "Size:  255  -  0XFF"; a negative value shows its
// 64-bit two's complement in hex.
std::string FormatLogLine(const std::string& text, int64_t value) {
  if (value == kLogNoValue) return text;
  char buf[96];
  // %#llX prints 0 without the prefix, as the log layout wants.
  std::snprintf(buf, sizeof buf, ":  %" PRId64 "  -  %#" PRIX64, value, static_cast<uint64_t>(value));
  return text + buf;
}

void SetLogNoticeFrontEnd(FrontEnd* ui) { g_notice_ui = ui; }

void WriteLog(const std::string& text, int64_t value) {
  std::string path = LogPath();
  MakeDirectories(StateDir());
  std::FILE* f = std::fopen(path.c_str(), "r+");
  // "r+" keeps the earlier lines but fails when the file does not exist; "w+" then creates it.
  if (!f) f = std::fopen(path.c_str(), "w+");
  if (!f) {
    if (!g_notice_shown.exchange(true)) {
      if (FrontEnd* ui = g_notice_ui.load()) {
        ui->MessageBox("NOTICE:\n\nUnable to open application log file:   " + path +
                           " \n\nProgram diagnostic output will not be available in the event a problem is encountered",
                       Buttons::Ok, Icon::Information);
      }
    }
    return;
  }
  std::fseek(f, 0, SEEK_END);
  std::string line = FormatLogLine(text, value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

void DeleteLogFiles() {
  DeleteFile(LogPath());
  DeleteFile(GraphPath());
}

}  // namespace tess
