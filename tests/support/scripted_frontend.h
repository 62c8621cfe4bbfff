#pragma once
// A front end for tests: records everything shown and answers every question
// from a script. Unscripted questions get the default button's answer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/process_exit.h"
#include "job/frontend.h"

namespace tess::testing {

// Thrown by FatalExit so a test can see the process would have ended.
struct FatalExitCalled : std::runtime_error {
  explicit FatalExitCalled(int c) : std::runtime_error("fatal exit"), code(c) {}
  int code;
};

// The window events a front end is sent, in the order they came.
enum class WindowEvent { ShutDown, JobFinished, OpenHelp, HideWindow, EditOptionInvalid };

struct Shown {
  std::string kind;  // "MessageBox", "BrowseFolder", "ChooseSaveFile", "SplitComplete",
                     // "RebuildComplete", "RebuildCompleteWithErrors", "SegmentError", "Preview"
  std::string text;  // message text, title, or the dialog's field(s)
  Buttons buttons = Buttons::Ok;
  Icon icon = Icon::None;
  DefaultButton def = DefaultButton::First;
  int count = 0;  // SplitComplete: segments created
};

class ScriptedFrontEnd : public FrontEnd, public ProcessExit {
 public:
  // Script, consumed in order.
  std::deque<Answer> answers;
  std::deque<std::optional<std::string>> folders;           // default: cancelled
  std::deque<std::optional<std::string>> saveFiles;         // default: cancelled
  std::deque<SegmentChoice> segmentErrors;                  // default: SegmentChoice::Cancel
  std::function<PreviewResult(PreviewRequest&)> previewer;  // default: Cancel
  // Called on every progress change (for example to set abortEvent midway).
  std::function<void(const ProgressState&)> onProgress;
  // Called before each message box is answered.
  std::function<void(const std::string& text)> onMessage;

  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) override;
  std::optional<std::string> BrowseFolder(const std::string& title) override;
  std::optional<std::string> ChooseSaveFile(const std::string& title, const std::string& initialPath) override;
  void SplitComplete(int segmentsCreated, const std::string& firstSegmentName) override;
  void RebuildComplete(const std::string& rebuiltFile) override;
  void RebuildCompleteWithErrors(const std::string& rebuiltFile) override;
  SegmentChoice SegmentError(const std::string& segmentName) override;
  PreviewResult Preview(PreviewRequest& request) override;
  void Beep(BeepKind kind) override;
  void ShutDown() override { Record(WindowEvent::ShutDown); }
  void JobFinished() override { Record(WindowEvent::JobFinished); }
  void OpenHelp() override { Record(WindowEvent::OpenHelp); }
  void HideWindow() override { Record(WindowEvent::HideWindow); }
  void EditOptionInvalid() override { Record(WindowEvent::EditOptionInvalid); }
  void SetStartButtonsEnabled(bool enabled) override;
  [[noreturn]] void FatalExit(int code) override;

  // Thread-safe copies of what was recorded.
  std::vector<Shown> shown() const;
  std::vector<std::string> messages() const;  // MessageBox texts only
  std::vector<WindowEvent> events() const;
  // Waits until one of the events has come; false after timeout.
  bool WaitForEvent(std::initializer_list<WindowEvent> any, std::chrono::milliseconds timeout);
  std::vector<BeepKind> beeps() const;
  std::vector<ProgressState> progressHistory() const;
  bool startButtonsEnabled() const;
  // True when some message box text equals text exactly.
  bool ShowedMessage(const std::string& text) const;
  // All recorded texts joined, for failure output.
  std::string Dump() const;

 protected:
  void ProgressChanged(const ProgressState& state) override;

 private:
  void Record(Shown s);
  void Record(WindowEvent e);
  mutable std::mutex mutex_;
  std::condition_variable events_cv_;
  std::vector<Shown> shown_;
  std::vector<WindowEvent> events_;
  std::vector<BeepKind> beeps_;
  std::vector<ProgressState> progress_;
  bool buttons_enabled_ = true;
};

// Answer the default button gives for buttons/def.
Answer DefaultAnswer(Buttons buttons, DefaultButton def);

}  // namespace tess::testing
