#pragma once
// Waiting for what a child process does to a file, told by the kernel
// (inotify) as it happens, so no moment is missed between two looks and a
// child that ends first ends the wait at once.

#include <sys/types.h>

#include <string>

namespace tess::testing {

enum class FileEvent {
  Created,  // path appears (made or renamed into place)
  Opened,   // the existing file at path is opened
};

// Waits until event happens to path (true), or pid ends first (false; the
// child is reaped, its wait status in *status).
bool WaitForFileEvent(pid_t pid, const std::string& path, FileEvent event, int* status);

}  // namespace tess::testing
