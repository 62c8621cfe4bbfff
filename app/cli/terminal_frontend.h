#pragma once
// The terminal front end: messages on standard error, questions asked on the
// terminal when standard input is one (otherwise answered by the policy),
// completion reports on standard output, a progress bar on standard error
// when that is a terminal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/core/answer_policy.h"
#include "job/frontend.h"

namespace tess::cli {

class TerminalFrontEnd : public FrontEnd {
 public:
  TerminalFrontEnd(AnswerMode mode, bool interactive, bool progressBar);

  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override;
  std::optional<std::string> BrowseFolder(const std::string& title) override;
  std::optional<std::string> ChooseSaveFile(const std::string& title, const std::string& initialPath) override;
  void SplitComplete(int segmentsCreated, const std::string& firstSegmentName) override;
  void RebuildComplete(const std::string& rebuiltFile) override;
  void RebuildCompleteWithErrors(const std::string& rebuiltFile) override;
  int SegmentError(const std::string& segmentName) override;
  PreviewResult Preview(PreviewRequest& request) override;
  void Beep(BeepKind kind) override;
  void Post(WindowMessage message) override;
  void SetStartButtonsEnabled(bool enabled) override;
  [[noreturn]] void FatalExit(int code) override;

  // Blocks until UM_SHUTDOWN was posted.
  void WaitForShutdown();
  // True once a completion report was printed.
  bool CompletionShown() const;
  // Clears the progress bar line (before the program ends).
  void EndProgress();
  // Says that an interrupt was taken (skipped while a question waits) and
  // wakes a question waiting for input: from then on every question gets its
  // negative answer, so the job ends instead of waiting for the person.
  void NoteInterrupt();

 protected:
  void ProgressChanged(const ProgressState& state) override;

 private:
  // Reads one line from the terminal; false at end of input or when an
  // interrupt came.
  bool ReadLine(std::string& line);
  // After an interrupt: notes it under the question and says true.
  bool AnsweredByInterruptLocked(const char* answer, bool afterPrompt);
  void ClearBarLocked();
  // A completion report on standard output, after any progress bar is cleared.
  void PrintReport(const std::string& text);
  void PrintMessageLocked(const std::string& text);

  AnswerPolicy policy_;
  const bool interactive_;
  const bool progress_bar_;

  mutable std::mutex out_mutex_;  // serialises everything written
  bool bar_visible_ = false;
  std::chrono::steady_clock::time_point last_bar_{};
  bool completion_shown_ = false;

  std::atomic<bool> interrupted_{false};
  int wake_pipe_[2] = {-1, -1};  // written once by NoteInterrupt

  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_cv_;
  bool shutdown_ = false;
};

}  // namespace tess::cli
