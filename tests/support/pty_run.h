#pragma once
// A program on a pseudo-terminal, as a person at a terminal runs it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tess::testing {

class PtyRun {
 public:
  // args without the program: the terminal program built with the tests.
  explicit PtyRun(std::vector<std::string> args);
  // Another program: argv[0] is its path.
  struct Program {};
  PtyRun(Program, std::vector<std::string> argv);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& screen() const { return screen_; }

  // Reads what the program writes until text appears; false after a while.
  bool WaitFor(const std::string& text);
  // Types text on the terminal; false when it could not be written.
  bool Type(const std::string& text);
  // The exit code, or -1 when the program has not ended within a while.
  int WaitExit();

 private:
  void Start(std::vector<std::string> argv);
  // False once the terminal is closed.
  bool ReadSome(int ms);

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

}  // namespace tess::testing
