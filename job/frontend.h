#pragma once
// The front-end interface: everything an engine or the worker shows to the
// user or asks of the user. The Qt window, the terminal program and the
// scripted front end of the tests implement it. Engines call it from the
// worker thread; implementations marshal onto their own thread as needed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/thread_annotations.h"

namespace tess {

// Message box icons: Error is the stop icon, Warning the exclamation mark.
enum class Icon { None, Error, Warning, Information, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class DefaultButton { First, Second, Third };
// The system's answer numbers.
enum class Answer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

// Choices of the SEGMENT ERROR dialog (SEGERR_RESCAN, SEGERR_REBUILD,
// SEGERR_CANCEL: the numbers of Retry, Ignore, Cancel). Closed is a dialog
// left without a choice, which the rebuilder takes as Cancel.
enum class SegmentChoice { Closed = 0, Cancel = 2, Rescan = 4, Rebuild = 5 };

enum class BeepKind { Default, Information };

// The preview window's caller contract. The caller fills the inputs; the
// results equal the inputs after Cancel or any failure.
struct PreviewRequest {
  bool mpegMode = false;
  bool streamBufferSource = false;
  int pictureArea = 0;
  int pictureHeight = 0;
  int pictureWidth = 0;
  int segmentIndex = 0;
  std::string sourcePath;
  int64_t startOffset = 0;
  int64_t plannedEndOffset = 0;
  int64_t chosenEndOffset = 0;  // result, MPEG mode
  double startTime = 0.0;
  double stopTime = 0.0;
  double frameRate = 0.0;
  double chosenStart = 0.0;  // results, time mode
  double chosenStop = 0.0;

  // The results that Cancel and every failure leave: the planned points.
  void KeepPlannedPoints() {
    chosenEndOffset = plannedEndOffset;
    chosenStart = startTime;
    chosenStop = stopTime;
  }
};
// Ok: a choice was confirmed; Cancel: the planned values stand; Abort: the
// user aborted the whole split (the caller sets abortEvent).
enum class PreviewResult { Ok, Cancel, Abort };

// What the progress area shows; kept by the base class so a running engine
// can save and restore it (the parity reconstruction does).
struct ProgressState {
  int64_t rangeLow = 0;
  int64_t rangeHigh = 10;
  int64_t position = 0;
  std::string statusLine;
  std::string amountLine;
  std::string percentLine;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // A modal message box. text is exact, line breaks included.
  virtual Answer MessageBox(const std::string& text, Buttons buttons, Icon icon,
                            DefaultButton def = DefaultButton::First) = 0;
  // The Yes/No error box that offers to browse for the directory holding the
  // segments a repair needs. A message box unless a front end must tell this
  // question apart from the others.
  virtual Answer AskForSegmentDirectory(const std::string& text) {
    return MessageBox(text, Buttons::YesNo, Icon::Error);
  }
  // Folder browser; the chosen path without a trailing '/', or nothing.
  virtual std::optional<std::string> BrowseFolder(const std::string& title) = 0;
  // Save-as dialog with the initial name; the chosen path, or nothing.
  virtual std::optional<std::string> ChooseSaveFile(const std::string& title, const std::string& initialPath) = 0;

  // Completion dialogs; each returns when the user has closed it.
  virtual void SplitComplete(int segmentsCreated, const std::string& firstSegmentName) = 0;
  virtual void RebuildComplete(const std::string& rebuiltFile) = 0;
  virtual void RebuildCompleteWithErrors(const std::string& rebuiltFile) = 0;
  // The SEGMENT ERROR dialog; returns Rescan, Rebuild or Cancel (Closed for a test standing in for a dialog left
  // without a choice).
  virtual SegmentChoice SegmentError(const std::string& segmentName) = 0;
  // The preview window for one segment.
  virtual PreviewResult Preview(PreviewRequest& request) = 0;

  virtual void Beep(BeepKind kind) = 0;
  // Events for the main window. Each is queued and never blocks: the caller
  // may be the worker or the window thread itself, in the middle of a job.
  // The worker has ended (its last act): the program ends.
  virtual void ShutDown() = 0;
  // A job has ended and the worker waits for the next: back to idle.
  virtual void JobFinished() = 0;
  // The person asked for the help document.
  virtual void OpenHelp() = 0;
  // QUIET: the window disappears and nobody sees a dialog from now on.
  virtual void HideWindow() = 0;
  // A command line EDITTIME/EDITFRAME value was refused: the warning says
  // that it is ignored.
  virtual void EditOptionInvalid() = 0;
  virtual void SetStartButtonsEnabled(bool enabled) = 0;

  // Progress area, written by the engines from the worker thread.
  void SetProgressRange(int64_t low, int64_t high);
  void SetProgressPos(int64_t position);
  void SetStatusLine(const std::string& text);
  void SetAmountLine(const std::string& text);
  void SetPercentLine(const std::string& text);
  ProgressState GetProgress() const;
  void RestoreProgress(const ProgressState& state);
  // Idle display: range 0..10, position 0, empty lines.
  void ResetProgress();

 protected:
  // Called after each change, with the lock released; rate-limit as needed.
  virtual void ProgressChanged(const ProgressState& state) = 0;

 private:
  // Applies change(ProgressState&) under the lock, then reports the result
  // with the lock released.
  template <typename Change>
  void UpdateProgress(Change&& change) EXCLUDES(progress_mutex_);

  mutable Mutex progress_mutex_;
  ProgressState progress_ GUARDED_BY(progress_mutex_);
};

// A front end that shows nothing and answers every question by default:
// Ok to a notice, No to Yes/No, Cancel to the rest, the SEGMENT ERROR
// dialog and the preview. For the jobs no person watches (the set checks,
// the fuzz targets), which override only the answers they choose.
class SilentFrontEnd : public FrontEnd {
 public:
  Answer MessageBox(const std::string&, Buttons buttons, Icon, DefaultButton) override {
    if (buttons == Buttons::Ok) return Answer::Ok;
    return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
  }
  std::optional<std::string> BrowseFolder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> ChooseSaveFile(const std::string&, const std::string&) override { return std::nullopt; }
  void SplitComplete(int, const std::string&) override {}
  void RebuildComplete(const std::string&) override {}
  void RebuildCompleteWithErrors(const std::string&) override {}
  SegmentChoice SegmentError(const std::string&) override { return SegmentChoice::Cancel; }
  PreviewResult Preview(PreviewRequest&) override { return PreviewResult::Cancel; }
  void Beep(BeepKind) override {}
  void ShutDown() override {}
  void JobFinished() override {}
  void OpenHelp() override {}
  void HideWindow() override {}
  void EditOptionInvalid() override {}
  void SetStartButtonsEnabled(bool) override {}

 protected:
  void ProgressChanged(const ProgressState&) override {}
};

// Writes "%d  of  %d KB" and "(%d%%)" and moves the bar to doneKB.
void ShowProgressKB(FrontEnd& ui, int64_t doneKB, int64_t totalKB);
// The final display of a job: total twice and "(100%)".
void ShowProgressDone(FrontEnd& ui, int64_t totalKB);

}  // namespace tess
