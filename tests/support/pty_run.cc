/*
 * Runs a child on a new pseudo-terminal and gathers its output in screen_, which grows only while
 * ReadSome is being called. WaitFor and WaitExit both pump that reader, and Type feeds the child
 * between them. The destructor kills and reaps a child that WaitExit has not collected.
 */
#include "tests/support/pty_run.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/test_util.h"

namespace tess::testing {

PtyRun::PtyRun(std::vector<std::string> args) {
  args.insert(args.begin(), CliPath());
  Start(std::move(args));
}

PtyRun::PtyRun(Program, std::vector<std::string> argv) { Start(std::move(argv)); }

void PtyRun::Start(std::vector<std::string> argv) {
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    // execv finds the end of the list by this null pointer.
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
}

PtyRun::~PtyRun() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyRun::WaitFor(const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Searches everything read since the start, so text that arrived before this call matches at
  // once.
  while (screen_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return false;
  }
  return true;
}

bool PtyRun::Type(const std::string& text) {
  return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int PtyRun::WaitExit() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // What is still buffered on the terminal belongs to the screen.
      while (ReadSome(0)) {
        // ReadSome also returns true when nothing is waiting, so this poll is what ends the drain.
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // Reading while waiting keeps the child from blocking on a full terminal.
    ReadSome(50);
  }
}

bool PtyRun::ReadSome(int ms) {
  pollfd p{master_, POLLIN, 0};
  // A timeout returns true too, hence the callers' own deadlines.
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  screen_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace tess::testing
