#include "tests/support/child_hold.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

namespace tess::testing {

std::vector<std::string> HoldAtOpenEnv(const std::string& suffix) {
  std::string preload = TESS_HOLD_OPEN_LIB;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') preload += std::string(":") + old;
  // AddressSanitizer wants its library first, before any preload.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
    asan = std::string(old) + ":" + asan;
  return {"LD_PRELOAD=" + preload, "TESS_TEST_HOLD_OPEN=" + suffix, "ASAN_OPTIONS=" + asan};
}

bool WaitUntilHeld(pid_t pid, int* status) {
  pid_t r;
  while ((r = ::waitpid(pid, status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return r == pid && WIFSTOPPED(*status);
}

void LetGo(pid_t pid, int sig) {
  if (sig != 0) ::kill(pid, sig);
  ::kill(pid, SIGCONT);
}

}  // namespace tess::testing
