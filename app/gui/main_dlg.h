#pragma once
// The main window: the property sheet of the three pages, the four
// buttons, the progress area. It owns the worker for its lifetime.

#include <QDialog>
#include <memory>

#include "app/core/pages.h"
#include "app/engines.h"
#include "app/gui/launcher_entry.h"
#include "app/gui/progress_rate.h"
#include "job/frontend.h"

class QGridLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace tess {
struct JobRecord;
class CFileOpThread;
}  // namespace tess

namespace tess::gui {

class CTabOptions;
class CTabRebuild;
class CTabSplit;
class QtFrontEnd;

class CMainDlg : public QDialog {
  Q_OBJECT
 public:
  // Runs the start-up sequence: pages, program directory and version,
  // default settings, the worker, then job.commandLine when it is not empty.
  // autoAnswer: see QtFrontEnd::SetAutoAnswer.
  explicit CMainDlg(JobRecord& job, Routes routes = DefaultRoutes(), bool autoAnswer = false);
  ~CMainDlg() override;

  JobRecord& job() { return job_; }
  PageState& pages() { return pages_; }
  QtFrontEnd& frontEnd() { return *ui_; }
  QTabWidget* sheet() const { return sheet_; }
  CTabSplit* splitPage() const { return split_; }
  CTabRebuild* rebuildPage() const { return rebuild_; }
  CTabOptions* optionsPage() const { return options_; }
  // A job was signalled and has not ended yet.
  bool busy() const;

  void OnSplit();
  void OnRebuild();
  void OnHelp();
  void OnCancel();
  void ShowAbout();
  void SetActivePage(ActivePage page);

  // Window thread only. The front end's events: the worker has ended, a
  // job has ended, an EDITTIME/EDITFRAME value was refused.
  void OnShutDown();
  void OnJobFinished();
  void OnEditOptionInvalid();
  void ApplyProgress(const ProgressState& state);
  void SetStartButtons(bool split, bool rebuild);
  // Paths searched for the help document, in order.
  QStringList HelpFileCandidates() const;

 signals:
  // The worker has ended; the program should end with exitCode.
  void shutdownRequested(int exitCode);

 protected:
  // Enter is ignored: closing here would abandon a running job.
  void accept() override {}
  // Esc and the close box are the Cancel button.
  void reject() override { OnCancel(); }
  void showEvent(QShowEvent* e) override;

 private:
  // The bar, its label and the lines around it.
  QGridLayout* BuildProgressArea();
  void OnPageChanged(int index);
  // Runs a click posted by the command line.
  void PostedClickDone(void (CMainDlg::*click)());
  void ApplyPageButtons();
  void ResetWindow();
  void Shutdown();
  ActivePage PageAt(int index) const;

  JobRecord& job_;
  PageState pages_;
  QtFrontEnd* ui_;
  std::unique_ptr<CFileOpThread> worker_;
  bool worker_joined_ = false;
  bool shutting_down_ = false;
  bool pending_ = false;
  bool aborted_ = false;  // the running job was aborted with Yes
  bool first_show_ = true;
  int current_page_ = -1;

  QTabWidget* sheet_;
  CTabSplit* split_;
  CTabRebuild* rebuild_;
  CTabOptions* options_;
  QPushButton* splitButton_;
  QPushButton* rebuildButton_;
  QProgressBar* progress_;
  QLineEdit* statusLine_;
  QLineEdit* amountLine_;
  QLineEdit* percentLine_;
  QLineEdit* rateLine_;
  ProgressRate rate_;
  LauncherEntry launcher_;
};

}  // namespace tess::gui
