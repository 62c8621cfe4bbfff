#pragma once
// How the process ends after a fatal read/write error. The worker alone holds
// one, given by the program that starts it: an engine returns Outcome::Fatal
// and never ends the process itself, so this is not part of FrontEnd.

namespace tess {

class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  // Ends the process at once with code.
  [[noreturn]] virtual void FatalExit(int code) = 0;
};

}  // namespace tess
