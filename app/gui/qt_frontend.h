#pragma once
// The front end of the window program. Engines call it on the worker
// thread; every call runs on the window thread: questions and dialogs block
// the worker until answered, progress and the window's events are queued.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/core/answer_policy.h"
#include "app/core/process_exit.h"
#include "job/frontend.h"

class QMessageBox;
class QWidget;

namespace tess::preview {
class LazyMpegIndex;
}

namespace tess::gui {

class CMainDlg;

class QtFrontEnd : public QObject, public FrontEnd, public ProcessExit {
  Q_OBJECT
 public:
  explicit QtFrontEnd(CMainDlg* window);

  Answer MessageBox(const std::string& text, Buttons buttons, Icon icon,
                    DefaultButton def = DefaultButton::First) override;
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

  // The window is going away: calls still waiting for the window thread
  // return their negative answer instead of blocking the worker.
  void Close() { closing_ = true; }
  // True once the worker has sent its last event (ShutDown).
  bool ShutdownPosted() const { return shutdown_posted_; }

  // Answers every question with its default button (a repeated question
  // with its negative one) without showing it, and closes every dialog at
  // once; the texts go to standard error. For scripted unattended runs.
  void SetAutoAnswer(bool on) { auto_answer_ = on; }

  // Closes a question the window asked on its own (the Abort question)
  // with its negative answer: the job it was about has ended.
  void CloseWindowQuestion();

  // Called on the worker thread after each progress change, before the
  // display is updated (tests use it to act at a given point of a job).
  std::function<void(const ProgressState&)> workerProgressHook;

 protected:
  void ProgressChanged(const ProgressState& state) override;

 private:
  bool OnWindowThread() const;
  // Runs f on the window thread and returns its result; fallback when the
  // window closes first.
  template <class R>
  R CallOnWindow(std::function<R()> f, R fallback);
  void ApplyQueuedProgress();
  // Runs handler on the window thread, after the events queued before it.
  void QueueOnWindow(void (CMainDlg::*handler)());
  // Runs a completion dialog on the window thread, after closing the
  // window's own question; runDialog gets the window as parent.
  void ShowCompletionDialog(const std::function<int(CMainDlg*)>& runDialog);
  // The rebuild's completion, with or without errors.
  void ShowRebuildComplete(bool withErrors, const std::string& rebuiltFile);
  Answer AutoAnswer(const std::string& text, Buttons buttons, DefaultButton def);
  // Nobody can see a dialog: scripted runs, and the hidden window (QUIET).
  bool AnsweredByPolicy() const { return auto_answer_ || hidden_; }

  CMainDlg* window_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> shutdown_posted_{false};
  static constexpr int kProgressRestMs = 30;
  std::atomic<bool> progress_queued_{false};
  std::atomic<bool> progress_dirty_{false};
  std::atomic<bool> auto_answer_{false};
  std::atomic<bool> hidden_{false};
  AnswerPolicy policy_;
  QPointer<QMessageBox> window_question_;
  // The picture index of the MPEG source being previewed (window thread).
  std::string preview_index_key_;
  std::shared_ptr<preview::LazyMpegIndex> preview_index_;
};

// A message box of the program: title, icon, buttons and default button.
std::unique_ptr<QMessageBox> BuildMessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def,
                                             QWidget* parent);
// The answer that the default button gives.
Answer DefaultButtonAnswer(Buttons buttons, DefaultButton def);
// The negative answer of a button set (No or Cancel; Ok alone gives Ok).
Answer NegativeAnswer(Buttons buttons);

}  // namespace tess::gui
