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
#include "app/core/process_exit.h"
#include "job/frontend.h"

namespace tess {
struct JobRecord;
}

namespace tess::cli {

// A message as the terminal shows it: "tessaline-cli: error: " (or
// "warning: ", or "question: " for one that asks, whatever its icon) and the
// text without its "ERROR:"/"WARNING:" lead, runs of spaces closed, trailing
// spaces and blank lines dropped.
std::string RenderMessage(const std::string& text, Icon icon, bool question = false);

class TerminalFrontEnd : public FrontEnd, public ProcessExit {
 public:
  // verbose: the full completion reports instead of one line each.
  TerminalFrontEnd(AnswerMode mode, bool interactive, bool progressBar, bool verbose = false);

  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override;
  std::optional<std::string> BrowseFolder(const std::string& title) override;
  std::optional<std::string> ChooseSaveFile(const std::string& title, const std::string& initialPath) override;
  void SplitComplete(int segmentsCreated, const std::string& firstSegmentName) override;
  void RebuildComplete(const std::string& rebuiltFile) override;
  void RebuildCompleteWithErrors(const std::string& rebuiltFile) override;
  SegmentChoice SegmentError(const std::string& segmentName) override;
  PreviewResult Preview(PreviewRequest& request) override;
  void Beep(BeepKind kind) override;
  void ShutDown() override;
  void JobFinished() override;
  void OpenHelp() override;
  void HideWindow() override;
  void EditOptionInvalid() override;
  void SetStartButtonsEnabled(bool enabled) override;
  [[noreturn]] void FatalExit(int code) override;

  // A job starts: its kind names the progress phase ("split", "rebuild",
  // "verify") and its record and start time feed the one-line reports.
  void StartJob(const JobRecord* job, const char* phase);

  // Blocks until ShutDown was called.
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
  // The one-line report of an edit: the clip's span, frames and size.
  std::string ClipReport(const std::string& clipFile) const;
  bool AnsweredByInterruptLocked(const char* answer, bool afterPrompt) REQUIRES(out_mutex_);
  void ClearBarLocked() REQUIRES(out_mutex_);
  // Asks for a path after prompt. True with the answer (none: cancelled)
  // when the terminal answered; false after saying there is no terminal to
  // choose what on, for the caller's policy to answer.
  bool AskPathLocked(const std::string& title, const std::string& prompt, const char* what, bool folder,
                     std::optional<std::string>& answer) REQUIRES(out_mutex_);
  // A completion report on standard output, after any progress bar is cleared.
  void PrintReport(const std::string& text);
  void PrintMessageLocked(const std::string& text, Icon icon, bool question = false) REQUIRES(out_mutex_);
  // "SIZE in TIME (RATE)" for bytes moved since the job started.
  std::string AmountAndRate(uint64_t bytes) const;

  AnswerPolicy policy_;
  const bool interactive_;
  const bool progress_bar_;
  const bool verbose_;

  const JobRecord* job_ = nullptr;
  std::string base_phase_ = "split";
  std::chrono::steady_clock::time_point job_start_ = std::chrono::steady_clock::now();
  // Progress phase tracking (under out_mutex_).
  std::string phase_;
  bool phase_done_ = false;  // the phase reached 100%
  int64_t phase_high_ = -1;
  int64_t phase_start_pos_ = 0;
  std::chrono::steady_clock::time_point phase_start_{};

  mutable Mutex out_mutex_;  // serialises everything written
  bool bar_visible_ GUARDED_BY(out_mutex_) = false;
  std::chrono::steady_clock::time_point last_bar_ GUARDED_BY(out_mutex_){};
  bool completion_shown_ GUARDED_BY(out_mutex_) = false;

  std::atomic<bool> interrupted_{false};
  int wake_pipe_[2] = {-1, -1};  // written once by NoteInterrupt

  Mutex shutdown_mutex_;
  std::condition_variable shutdown_cv_;
  bool shutdown_ GUARDED_BY(shutdown_mutex_) = false;
};

}  // namespace tess::cli
