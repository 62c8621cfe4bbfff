#pragma once
// Holding a child process at an exact point with no hook in the program:
// the test-only preload tess_hold_open.so stops the child (SIGSTOP) just
// before it opens a given file, and the test acts while it is stopped. No
// moment to catch, nothing that a loaded machine can make late.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tess::testing {

// The environment ("NAME=value", for SpawnDetached) that stops the child
// just before its first open of a path ending with suffix.
std::vector<std::string> HoldAtOpenEnv(const std::string& suffix);

// Waits until pid is held there (true), or has ended first (false; the child
// is reaped, its wait status in *status).
bool WaitUntilHeld(pid_t pid, int* status);

// Sends sig (0: none) to the held pid, then lets it go on. The signal is
// taken before the open is made.
void LetGo(pid_t pid, int sig = 0);

}  // namespace tess::testing
