#include "job/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "job/frontend.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace tess {
namespace {
std::atomic<FrontEnd*> g_notice_ui{nullptr};
std::atomic<bool> g_notice_shown{false};
}  // namespace

std::string FormatLogLine(const std::string& text, int64_t value) {
  if (value == kLogNoValue) return text;
  char buf[96];
  // %#llX prints 0 without the prefix, as the log layout wants.
  std::snprintf(buf, sizeof buf, ":  %" PRId64 "  -  %#" PRIX64, value, static_cast<uint64_t>(value));
  return text + buf;
}

void SetLogNoticeFrontEnd(FrontEnd* ui) { g_notice_ui = ui; }

void WriteLog(const std::string& text, int64_t value) {
  const std::string path = LogPath();
  // One appending write per line: lines come many per segment, and
  // opening the file for update made the C library read it all back.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    MakeDirectories(StateDir());
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    if (!g_notice_shown.exchange(true)) {
      if (FrontEnd* ui = g_notice_ui.load()) {
        ui->MessageBox("NOTICE:\n\nUnable to open application log file:   " + path +
                           " \n\nProgram diagnostic output will not be available in the event a problem is encountered",
                       Buttons::Ok, Icon::Information);
      }
    }
    return;
  }
  const std::string line = FormatLogLine(text, value) + '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // a log line is not worth failing a job for
    done += size_t(w);
  }
  ::close(fd);
}

void DeleteLogFiles() {
  DeleteFile(LogPath());
  DeleteFile(GraphPath());
}

}  // namespace tess
