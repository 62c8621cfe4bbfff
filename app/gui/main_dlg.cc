#include "app/gui/main_dlg.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "app/core/command_line.h"
#include "app/core/requests.h"
#include "app/core/worker.h"
#include "app/gui/dialogs.h"
#include "app/gui/drop_edit.h"
#include "app/gui/qt_frontend.h"
#include "app/gui/recent_files.h"
#include "app/gui/start_folder.h"
#include "app/gui/string_table.h"
#include "app/gui/tab_options.h"
#include "app/gui/tab_rebuild.h"
#include "app/gui/tab_split.h"
#include "job/job_record.h"
#include "job/options.h"
#include "platform/version.h"

namespace tess::gui {

namespace {

// Builds a line edit that looks like a label: no frame, the window's own background colour and no
// focus, so Tab skips it.
QLineEdit* StatusEdit(QWidget* parent, int id) {
  auto* e = new QLineEdit(parent);
  SetControlId(e, id);
  e->setReadOnly(true);
  e->setFrame(false);
  e->setFocusPolicy(Qt::NoFocus);
  QPalette pal = e->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Window));
  e->setPalette(pal);
  return e;
}

// Inside a QDialog, push buttons are auto-default unless told otherwise, and Enter would then
// press one of them.
QPushButton* Button(QWidget* parent, int id) {
  auto* b = new QPushButton(ControlText(id), parent);
  SetControlId(b, id);
  b->setAutoDefault(false);
  b->setMinimumWidth(88);
  return b;
}

}  // namespace

CMainDlg::CMainDlg(JobRecord& job, Routes routes, bool autoAnswer) : QDialog(nullptr), job_(job) {
  // The front end comes before the pages, which ask their questions through
  // it; the job starts idle.
  setWindowTitle(QStringLiteral("Tessaline"));
  setWindowIcon(ProgramIcon());
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  ForgetLastFolder();
  ui_ = new QtFrontEnd(this);
  ui_->SetAutoAnswer(autoAnswer);
  job_.ui = ui_;
  job_.autoRun = false;
  job_.jobRunning = false;
  job_.editMode = false;
  job_.editByFrame = false;

  auto* top = new QVBoxLayout(this);
  auto* menuBar = new QMenuBar(this);
  QMenu* help = menuBar->addMenu(QStringLiteral("Hel&p"));
  help->addAction(ControlText(IDM_ABOUT), this, &CMainDlg::ShowAbout);
  top->setMenuBar(menuBar);

  // The Options page loads the stored options into the job record as it is
  // made; the Split page is the first tab and the one shown.
  sheet_ = new QTabWidget(this);
  SetControlId(sheet_, IDC_SHEET_FRAME);
  options_ = new CTabOptions(job_, sheet_);
  rebuild_ = new CTabRebuild(pages_.rebuild, *ui_, sheet_);
  split_ = new CTabSplit(pages_.split, *ui_, sheet_);
  split_->Start();
  sheet_->addTab(split_, QStringLiteral(" Split &Files "));
  sheet_->addTab(rebuild_, QStringLiteral(" Re&build Files "));
  sheet_->addTab(options_, QStringLiteral(" &Options "));
  sheet_->setCurrentIndex(0);
  current_page_ = 0;
  top->addWidget(sheet_, 1);

  top->addLayout(BuildProgressArea());

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  splitButton_ = Button(this, IDC_SPLIT);
  rebuildButton_ = Button(this, IDC_REBUILD);
  QPushButton* cancel = Button(this, IDC_CANCEL);
  QPushButton* helpButton = Button(this, IDC_HELP);
  buttons->addWidget(splitButton_);
  buttons->addWidget(rebuildButton_);
  buttons->addWidget(cancel);
  buttons->addWidget(helpButton);
  top->addLayout(buttons);
  EnableToolTips(this);

  connect(splitButton_, &QPushButton::clicked, this, &CMainDlg::OnSplit);
  connect(rebuildButton_, &QPushButton::clicked, this, &CMainDlg::OnRebuild);
  connect(cancel, &QPushButton::clicked, this, &CMainDlg::OnCancel);
  connect(helpButton, &QPushButton::clicked, this, &CMainDlg::OnHelp);
  connect(sheet_, &QTabWidget::currentChanged, this, &CMainDlg::OnPageChanged);
  ApplyPageButtons();

  // The help document is looked for next to the program; the title shows
  // the version.
  job_.programDir = GetProgramDirectory();
  rebuild_->setVerifyProgram(QString::fromStdString(job_.programDir) + QStringLiteral("/tessaline-cli"));
  CVersionInfo version;
  if (version.Open()) {
    job_.versionText = version.GetValue("FileVersion");
    if (!job_.versionText.empty())
      setWindowTitle(QStringLiteral("Tessaline  v") + QString::fromStdString(job_.versionText));
  }
  // A first start stores the defaults.
  WriteDefaultSettings();
  // The worker waits before the command line runs, so that the click it
  // queues finds it ready.
  worker_ = std::make_unique<CFileOpThread>(job_, std::move(routes), *ui_);
  worker_->Start();
  // The command line fills the pages; its click is queued, so it runs from
  // the event loop once the window is built.
  if (!job_.commandLine.empty()) {
    PostedClick click = ProcessCommandLine(job_, pages_, *ui_);
    split_->Refresh();
    rebuild_->Refresh();
    options_->RefreshPages();
    SetActivePage(pages_.active == ActivePage::Rebuild ? ActivePage::Rebuild : ActivePage::Split);
    if (click == PostedClick::Split)
      QMetaObject::invokeMethod(
          this, [this] { PostedClickDone(&CMainDlg::OnSplit); }, Qt::QueuedConnection);
    else if (click == PostedClick::Rebuild)
      QMetaObject::invokeMethod(
          this, [this] { PostedClickDone(&CMainDlg::OnRebuild); }, Qt::QueuedConnection);
  }
  resize(sizeHint().expandedTo(QSize(600, 0)));
}

QGridLayout* CMainDlg::BuildProgressArea() {
  auto* progressGrid = new QGridLayout;
  auto* label = new QLabel(ControlText(IDC_PROGRESS_LABEL), this);
  SetControlId(label, IDC_PROGRESS_LABEL);
  progressGrid->addWidget(label, 0, 0);
  percentLine_ = StatusEdit(this, IDC_PERCENT_LINE);
  percentLine_->setFixedWidth(60);
  progressGrid->addWidget(percentLine_, 0, 1);
  amountLine_ = StatusEdit(this, IDC_AMOUNT_LINE);
  amountLine_->setAlignment(Qt::AlignRight);
  progressGrid->addWidget(amountLine_, 0, 2);
  progress_ = new QProgressBar(this);
  SetControlId(progress_, IDC_PROGRESS);
  progress_->setTextVisible(false);
  progress_->setRange(0, 10);
  progress_->setValue(0);
  progressGrid->addWidget(progress_, 1, 0, 1, 3);
  statusLine_ = StatusEdit(this, IDC_STATUS_LINE);
  progressGrid->addWidget(statusLine_, 2, 0, 1, 2);
  // The rate and the time left, as the terminal program shows them.
  rateLine_ = StatusEdit(this, IDC_RATE_LINE);
  rateLine_->setAlignment(Qt::AlignRight);
  rateLine_->setAccessibleName(QStringLiteral("Rate and time left"));
  progressGrid->addWidget(rateLine_, 2, 2);
  progressGrid->setColumnStretch(2, 1);
  return progressGrid;
}

// If Shutdown has already joined the worker, the wait is skipped. Otherwise the worker must end
// here, since it works with the job and the front end that this window set up.
CMainDlg::~CMainDlg() {
  ui_->Close();
  if (worker_ && !worker_joined_) {
    // Abort whatever runs until the worker has sent its last event: an
    // abort that lands between two jobs is reset by the worker, so repeat.
    while (!ui_->ShutdownPosted()) {
      job_.abortEvent.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker_->Join();
    worker_joined_ = true;
  }
  job_.ui = nullptr;
}

// pending_ covers the time from an accepted click until ResetWindow, including the gap before
// jobRunning becomes true. Testing jobRunning alone would let a second click through in that gap.
bool CMainDlg::busy() const { return pending_ || job_.jobRunning; }

// An index without a page gives a null widget and so falls through to Options.
ActivePage CMainDlg::PageAt(int index) const {
  QWidget* w = sheet_->widget(index);
  if (w == split_) return ActivePage::Split;
  if (w == rebuild_) return ActivePage::Rebuild;
  return ActivePage::Options;
}

// If the page really changes, setCurrentWidget runs OnPageChanged, which first saves the page
// being left. If it is already current no signal comes, so pages_.active is also set here.
void CMainDlg::SetActivePage(ActivePage page) {
  QWidget* w = page == ActivePage::Split     ? static_cast<QWidget*>(split_)
               : page == ActivePage::Rebuild ? static_cast<QWidget*>(rebuild_)
                                             : static_cast<QWidget*>(options_);
  sheet_->setCurrentWidget(w);
  pages_.active = page;
}

// current_page_ still holds the old index on entry, which is how the page being left is found; it
// must not be updated before the controls are read.
void CMainDlg::OnPageChanged(int index) {
  // Leaving a page reads its values from its controls.
  if (current_page_ >= 0) {
    ActivePage left = PageAt(current_page_);
    if (left == ActivePage::Split) split_->ReadControls(false);
    if (left == ActivePage::Rebuild) rebuild_->ReadControls();
  }
  current_page_ = index;
  pages_.active = PageAt(index);
  ApplyPageButtons();
}

void CMainDlg::ApplyPageButtons() {
  // While a job runs (from the click on) the buttons stay disabled.
  if (busy()) return;
  // From Options either job may be started, since that page belongs to neither; OnSplit and
  // OnRebuild then switch to their own page.
  switch (PageAt(sheet_->currentIndex())) {
    case ActivePage::Split: SetStartButtons(true, false); break;
    case ActivePage::Rebuild: SetStartButtons(false, true); break;
    case ActivePage::Options: SetStartButtons(true, true); break;
  }
}

void CMainDlg::SetStartButtons(bool split, bool rebuild) {
  splitButton_->setEnabled(split);
  rebuildButton_->setEnabled(rebuild);
  // Enter on a page starts its job: the page's start button is the default.
  const ActivePage page = PageAt(sheet_->currentIndex());
  splitButton_->setDefault(page == ActivePage::Split);
  rebuildButton_->setDefault(page == ActivePage::Rebuild);
}

// A window may be shown again after being hidden, so first_show_ limits the focus change to the
// first time.
void CMainDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (first_show_) {
    first_show_ = false;
    if (sheet_->currentWidget() == split_) split_->fileEdit()->setFocus();
  }
}

void CMainDlg::OnSplit() {
  if (busy()) return;
  if (!split_->ReadControls(true)) return;
  SetActivePage(ActivePage::Split);
  if (StartSplit(job_, pages_.split, *ui_)) {
    pending_ = true;
    AddRecentFile(QStringLiteral("Split"), QString::fromStdString(job_.inputFile));
  }
}

void CMainDlg::OnRebuild() {
  if (busy()) return;
  rebuild_->ReadControls();
  SetActivePage(ActivePage::Rebuild);
  bool started = StartRebuild(job_, pages_.rebuild, *ui_);
  // The handler may have corrected the index name or chosen a destination.
  rebuild_->Refresh();
  if (started) {
    pending_ = true;
    AddRecentFile(QStringLiteral("Rebuild"), QString::fromStdString(pages_.rebuild.indexFile));
  }
}

void CMainDlg::OnCancel() {
  // Sampled before the question, because the job may end while the user is still answering.
  // aborted_ lets ResetWindow show "aborted" in the status line.
  const bool running = job_.jobRunning;
  if (CancelRequested(job_, *ui_) && running) aborted_ = true;
}

// A refused click leaves pending_ false, so busy() afterwards tells whether a job was started.
void CMainDlg::PostedClickDone(void (CMainDlg::*click)()) {
  (this->*click)();
  // A hidden window (QUIET) whose job was refused can never be reached
  // again: end the program as a failed unattended job instead of idling.
  if (!busy() && job_.autoRun && !isVisible()) job_.abortEvent.Set();
}

QStringList CMainDlg::HelpFileCandidates() const {
  return DocumentCandidates(QString::fromStdString(job_.programDir), QStringLiteral("Tessaline_help.html"));
}

void CMainDlg::OnHelp() {
  const QString path = FindDocument(QString::fromStdString(job_.programDir), QStringLiteral("Tessaline_help.html"));
  if (!path.isEmpty()) {
    if (UrlOpener()(QUrl::fromLocalFile(path))) return;
    // The page is there; the desktop has nothing to show it with.
    ui_->MessageBox("ERROR:\n\nNo program could open the help file:\n\n" + path.toStdString() +
                        "  \n\nOpen it with a web browser.  \n\n",
                    Buttons::Ok, Icon::Error);
    return;
  }
  std::string text = "ERROR:\n\nUnable to locate help file:\n\n" + job_.programDir +
                     "/Tessaline_help.html  \n\nPlease verify that this file is located in the same directory as the "
                     "Tessaline executable.  \n\n";
  ui_->MessageBox(text, Buttons::Ok, Icon::Error);
  ShowAbout();
}

void CMainDlg::ShowAbout() {
  CAboutDlg about(QString::fromStdString(job_.versionText), QString::fromStdString(job_.programDir), this);
  about.exec();
}

void CMainDlg::OnShutDown() {
  ui_->CloseWindowQuestion();
  Shutdown();
}

void CMainDlg::OnJobFinished() {
  ui_->CloseWindowQuestion();
  ResetWindow();
}

void CMainDlg::OnEditOptionInvalid() { ui_->MessageBox(kEditParamInvalidText, Buttons::Ok, Icon::Error); }

void CMainDlg::Shutdown() {
  // The loop below processes events, so this function can be entered again before it has finished;
  // shutting_down_ stops a second join.
  if (worker_joined_ || shutting_down_) return;
  shutting_down_ = true;
  // The worker posts this as its last act, but an engine that ended an
  // unattended job may still be on its way out: keep serving its calls
  // while waiting, so nothing it does can block the wait.
  std::atomic<bool> ended{false};
  // Join blocks, so it runs on a helper thread while this one keeps handling events. The helper
  // refers to the local flag ended, so it must be joined before this function returns.
  std::thread joiner([this, &ended] {
    worker_->Join();
    ended = true;
  });
  while (!ended) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  joiner.join();
  worker_joined_ = true;
  // The exit code is computed after the join, when the worker can no longer change the job.
  emit shutdownRequested(ShutdownExitCode(job_));
}

void CMainDlg::ResetWindow() {
  pending_ = false;
  if (job_.jobIsSplit) {
    SetActivePage(ActivePage::Split);
    split_->ReadControls(false);
    pages_.split.fileName.clear();
    split_->Refresh();
  } else {
    SetActivePage(ActivePage::Rebuild);
    pages_.rebuild.indexFile.clear();
    pages_.rebuild.destination.clear();
    rebuild_->Refresh();
  }
  ui_->ResetProgress();
  if (aborted_) ui_->SetStatusLine("aborted");
  aborted_ = false;
  // The disabled start button gave the focus to Cancel; give it back to the
  // field the next job begins with.
  (job_.jobIsSplit ? static_cast<QWidget*>(split_->fileEdit()) : rebuild_->indexEdit())->setFocus();
}

void CMainDlg::ApplyProgress(const ProgressState& s) {
  // The bar holds int; very large ranges are scaled down together.
  int64_t low = s.rangeLow, high = s.rangeHigh, pos = s.position;
  int shift = 0;
  while ((high > INT_MAX || low < INT_MIN || pos > INT_MAX) && shift < 62) {
    ++shift;
    high >>= 1;
    low >>= 1;
    pos >>= 1;
  }
  progress_->setRange(static_cast<int>(low), static_cast<int>(high));
  if (high < low) high = low;
  progress_->setValue(static_cast<int>(std::clamp(pos, low, high)));
  QString status = QString::fromStdString(s.statusLine);
  if (statusLine_->text() != status) {
    statusLine_->setText(status);
    statusLine_->setCursorPosition(0);
    statusLine_->repaint();
  }
  amountLine_->setText(QString::fromStdString(s.amountLine));
  percentLine_->setText(QString::fromStdString(s.percentLine));
  rateLine_->setText(QString::fromStdString(rate_.Update(s, ProgressRate::Clock::now())));
  if (s.statusLine.empty() && s.amountLine.empty())
    launcher_.Hide();
  else if (high > low)
    launcher_.Show(static_cast<double>(std::clamp(pos, low, high) - low) / static_cast<double>(high - low));
}

}  // namespace tess::gui
