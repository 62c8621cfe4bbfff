#pragma once
// The file faults every split engine must report alike: which operation on
// which file fails (ENOSPC) after how many calls, and the message told.

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/status.h"

namespace tess::testing {

struct SplitFault {
  const char* what;
  FileOp op;
  int target;      // segment number, -1 the source
  int afterCalls;  // calls that succeed first
  const char* says;

  // The one message of the failed split; path is the file the fault hit.
  std::string Message(const std::string& path) const {
    return std::string("ERROR:\n\n") + says + path + "  -  " + GetSystemErrorText(ENOSPC) +
           "\nSplit process can not continue";
  }
};

inline const std::vector<SplitFault>& SplitFaults() {
  static const std::vector<SplitFault> faults = {
      {"block write", FileOp::Write, 1, 1, "Write error on file:  "},
      {"placeholder write", FileOp::Write, 2, 0, "Write error on file:  "},
      {"header seek", FileOp::Seek, 1, 1, "Read/Write error on file:  "},
      {"source read", FileOp::Read, -1, 1, "Read error on file:  "},
  };
  return faults;
}

}  // namespace tess::testing
