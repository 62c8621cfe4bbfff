#pragma once
// Holding a child process at an exact point with no hook in the program:
// the test-only preload tess_child_hold.so stops the child (SIGSTOP) just
// before it opens a given file or makes a given file change, or kills it
// there, and the test acts while it is stopped. No moment to catch, nothing
// that a loaded machine can make late.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tess::testing {

// The environment ("NAME=value", for SpawnDetached and RunCommand) that
// stops the child just before its first open of a path ending with suffix.
std::vector<std::string> HoldAtOpenEnv(const std::string& suffix);

// File changes are the calls that write, rename, unlink or truncate files
// (writes to standard output and error not counted), numbered from 1.
enum class AtChange { Stop, Kill };
// The environment that stops or kills the child just before change number n.
std::vector<std::string> AtChangeEnv(long n, AtChange action);
// The environment that makes the child write its number of file changes to
// countFile when it exits.
std::vector<std::string> CountChangesEnv(const std::string& countFile);

// Waits until pid is held there (true), or has ended first (false; the child
// is reaped, its wait status in *status).
bool WaitUntilHeld(pid_t pid, int* status);

// Sends sig (0: none) to the held pid, then lets it go on. The signal is
// taken before the held call is made.
void LetGo(pid_t pid, int sig = 0);

}  // namespace tess::testing
