/*
 * Builds the environment strings that load the preload into a child and set its trigger, and
 * steers the stopped child from the parent. A test starts the child with such an environment,
 * calls WaitUntilHeld, acts, then calls LetGo. CountChangesEnv holds nothing.
 */
#include "tests/support/child_hold.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

namespace tess::testing {
namespace {

// The preload with its trigger.
std::vector<std::string> PreloadEnv(const std::string& trigger) {
  std::string preload = TESS_CHILD_HOLD_LIB;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') preload += std::string(":") + old;
  // AddressSanitizer wants its library first, before any preload.
  std::string asan = "verify_asan_link_order=0";
  // The caller's options come last, so they win over the one set here.
  if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
    asan = std::string(old) + ":" + asan;
  return {"LD_PRELOAD=" + preload, trigger, "ASAN_OPTIONS=" + asan};
}

}  // namespace

std::vector<std::string> HoldAtOpenEnv(const std::string& suffix) {
  return PreloadEnv("TESS_TEST_HOLD_OPEN=" + suffix);
}

std::vector<std::string> AtChangeEnv(long n, AtChange action) {
  std::vector<std::string> env = PreloadEnv("TESS_TEST_CHANGE_AT=" + std::to_string(n));
  env.push_back(std::string("TESS_TEST_CHANGE_ACTION=") + (action == AtChange::Stop ? "stop" : "kill"));
  return env;
}

std::vector<std::string> CountChangesEnv(const std::string& countFile) {
  return PreloadEnv("TESS_TEST_CHANGE_COUNT_FILE=" + countFile);
}

bool WaitUntilHeld(pid_t pid, int* status) {
  pid_t r;
  while ((r = ::waitpid(pid, status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  // WUNTRACED makes waitpid return for a stop as well as for an end; the status tells them apart.
  return r == pid && WIFSTOPPED(*status);
}

void LetGo(pid_t pid, int sig) {
  // Sent before SIGCONT, so it is already pending when the child resumes.
  if (sig != 0) ::kill(pid, sig);
  ::kill(pid, SIGCONT);
}

}  // namespace tess::testing
