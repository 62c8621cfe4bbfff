#include "tests/support/child_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// Reads the queued events; true when one of them is for name (or, without
// a name, any event).
bool ReadEvents(int fd, const std::string& name) {
  alignas(inotify_event) char buf[8192];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    if (name.empty() || (e->len > 0 && name == e->name)) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  return false;
}

}  // namespace

bool WaitForFileEvent(pid_t pid, const std::string& path, FileEvent event, int* status) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = event == FileEvent::Created ? path.substr(slash + 1) : std::string();
  const bool watched = event == FileEvent::Created ? ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0
                                                   : ::inotify_add_watch(fd, path.c_str(), IN_OPEN) >= 0;
  // A file made before the watch began has already appeared.
  bool seen = watched && event == FileEvent::Created && PathExists(path);
  while (watched && !seen) {
    pollfd p{fd, POLLIN, 0};
    // The child's end is looked for between waits: it sends no event.
    if (::poll(&p, 1, 10) > 0) {
      seen = ReadEvents(fd, name);
    } else if (::waitpid(pid, status, WNOHANG) == pid) {
      break;
    }
  }
  ::close(fd);
  return seen;
}

}  // namespace tess::testing
