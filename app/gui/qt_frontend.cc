/*
 * Carries calls from the worker thread to the window's thread and brings the answers back. Calls
 * that need an answer go through CallOnWindow, which posts a closure and blocks until its result
 * arrives or closing_ is set; events such as JobFinished are posted and not waited for. Progress
 * has its own path, where two flags merge fast changes into spaced updates. Message boxes, file
 * choosers, completion notices and segment errors are settled without a dialog while auto_answer_
 * or hidden_ is set. closing_ has to be set before the window thread stops handling events, or a
 * waiting worker would stay blocked.
 */
#include "app/gui/qt_frontend.h"

#include <sys/stat.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "app/gui/dialogs.h"
#include "app/gui/drop_edit.h"
#include "app/gui/main_dlg.h"
#include "app/gui/preview_dlg.h"
#include "app/gui/start_folder.h"
#include "app/gui/tab_rebuild.h"
#include "job/job_record.h"

namespace tess::gui {

namespace {

// The order counts: DefaultButtonAnswer picks from this list by index, so the first entry is what
// DefaultButton::First means.
std::vector<Answer> ButtonAnswers(Buttons buttons) {
  switch (buttons) {
    case Buttons::Ok: return {Answer::Ok};
    case Buttons::OkCancel: return {Answer::Ok, Answer::Cancel};
    case Buttons::YesNo: return {Answer::Yes, Answer::No};
    case Buttons::YesNoCancel: return {Answer::Yes, Answer::No, Answer::Cancel};
    case Buttons::RetryCancel: return {Answer::Retry, Answer::Cancel};
  }
  return {Answer::Ok};
}

QMessageBox::StandardButton ToStandard(Answer a) {
  switch (a) {
    case Answer::Ok: return QMessageBox::Ok;
    case Answer::Cancel: return QMessageBox::Cancel;
    case Answer::Abort: return QMessageBox::Abort;
    case Answer::Retry: return QMessageBox::Retry;
    case Answer::Ignore: return QMessageBox::Ignore;
    case Answer::Yes: return QMessageBox::Yes;
    case Answer::No: return QMessageBox::No;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon ToQtIcon(Icon icon) {
  switch (icon) {
    case Icon::None: return QMessageBox::NoIcon;
    case Icon::Error: return QMessageBox::Critical;
    case Icon::Warning: return QMessageBox::Warning;
    case Icon::Information: return QMessageBox::Information;
    case Icon::Question: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

std::unique_ptr<QMessageBox> BuildMessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def,
                                             QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(ToQtIcon(icon), QStringLiteral("Tessaline"), QString::fromStdString(text),
                                           QMessageBox::NoButton, parent);
  // Qt would otherwise guess the format from the content, and a file name that looks like markup
  // would not be shown as written.
  box->setTextFormat(Qt::PlainText);
  QMessageBox::StandardButtons set;
  for (Answer a : ButtonAnswers(buttons)) set |= ToStandard(a);
  box->setStandardButtons(set);
  box->setDefaultButton(ToStandard(DefaultButtonAnswer(buttons, def)));
  return box;
}

// Second on YesNo gives No. An index past the end falls back to the first answer, so Third on
// OkCancel gives Ok.
Answer DefaultButtonAnswer(Buttons buttons, DefaultButton def) {
  std::vector<Answer> answers = ButtonAnswers(buttons);
  size_t i = def == DefaultButton::First ? 0 : def == DefaultButton::Second ? 1 : 2;
  return i < answers.size() ? answers[i] : answers.front();
}

// The default case covers the sets that hold a Cancel button: OkCancel, YesNoCancel and
// RetryCancel.
Answer NegativeAnswer(Buttons buttons) {
  switch (buttons) {
    case Buttons::Ok: return Answer::Ok;
    case Buttons::YesNo: return Answer::No;
    default: return Answer::Cancel;
  }
}

QtFrontEnd::QtFrontEnd(CMainDlg* window) : QObject(window), window_(window) {}

// thread() is the thread this object lives in, which is the window's because the window is its
// parent.
bool QtFrontEnd::OnWindowThread() const { return QThread::currentThread() == thread(); }

// The closure may start, or still be running, after the worker has given up and returned the
// fallback. So f has to own copies of what it uses and must not refer to the caller's stack, and
// the promise is shared so that a late set_value still has a valid target.
template <class R>
R QtFrontEnd::CallOnWindow(std::function<R()> f, R fallback) {
  // On the window thread f runs directly: waiting here for a queued call would block the very
  // thread that has to run it.
  if (OnWindowThread()) return f();
  if (closing_) return fallback;
  auto result = std::make_shared<std::promise<R>>();
  std::future<R> done = result->get_future();
  QMetaObject::invokeMethod(
      this,
      [this, f, result] {
        // A dialog opens over the progress the engine has reached.
        window_->ApplyProgress(GetProgress());
        result->set_value(f());
      },
      Qt::QueuedConnection);
  // The wait ends as soon as the result is there; the 50 ms slices exist so that closing_ is
  // noticed while a dialog is still unanswered.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (closing_) return fallback;
  }
  return done.get();
}

// A box with Ok alone offers no choice, so just its text is printed; for the others the chosen
// answer follows on a second line.
Answer QtFrontEnd::AutoAnswer(const std::string& text, Buttons buttons, DefaultButton def) {
  Answer a = policy_.Respond(text, buttons, def);
  if (buttons == Buttons::Ok)
    std::fprintf(stderr, "%s\n", text.c_str());
  else
    std::fprintf(stderr, "%s\n(answered: %s)\n", text.c_str(), AnswerName(a));
  std::fflush(stderr);
  return a;
}

// Ending the box this way leaves it without a clicked button, which MessageBox turns into the
// negative answer. The QPointer becomes null when the box is destroyed, so a call with no question
// open does nothing.
void QtFrontEnd::CloseWindowQuestion() {
  if (window_question_) window_question_->done(QMessageBox::NoButton);
}

Answer QtFrontEnd::MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) {
  if (AnsweredByPolicy()) return AutoAnswer(text, buttons, def);
  CMainDlg* window = window_;
  // A question of the window itself, not of the job, is closed when the job ends.
  const bool ownQuestion = OnWindowThread() && window->busy();
  return CallOnWindow<Answer>(
      [=, this] {
        std::unique_ptr<QMessageBox> box = BuildMessageBox(text, buttons, icon, def, window);
        std::vector<Answer> answers = ButtonAnswers(buttons);
        // exec runs a nested event loop, so the job's completion can arrive while this box is
        // still open; ShowCompletionDialog then reaches the box through this pointer.
        if (ownQuestion) window_question_ = box.get();
        box->exec();
        QAbstractButton* clicked = box->clickedButton();
        // Null when the box was closed without a button, as CloseWindowQuestion does.
        if (!clicked) return NegativeAnswer(buttons);
        QMessageBox::StandardButton sb = box->standardButton(clicked);
        for (Answer a : answers)
          if (ToStandard(a) == sb) return a;
        return NegativeAnswer(buttons);
      },
      NegativeAnswer(buttons));
}

// Returns nullopt when the user cancels, when the window closes during the wait, or when the
// policy gives no folder.
std::optional<std::string> QtFrontEnd::BrowseFolder(const std::string& title) {
  if (AnsweredByPolicy()) {
    std::fprintf(stderr, "%s\n(cancelled: no folder can be chosen)\n", title.c_str());
    return policy_.BrowseFolder();
  }
  CMainDlg* window = window_;
  return CallOnWindow<std::optional<std::string>>(
      [=]() -> std::optional<std::string> {
        // A split's destination is asked for beside its source; a rebuild's
        // where the user last was, else beside its index file.
        const JobRecord& job = window->job();
        const QString start = job.jobRunning && job.jobIsSplit
                                  ? SourceFolder(QString::fromStdString(job.inputFile))
                                  : StartFolder(window->rebuildPage()->indexEdit()->text());
        QString dir = QFileDialog::getExistingDirectory(window, QString::fromStdString(title), start);
        if (dir.isEmpty()) return std::nullopt;
        // Done after the cancel check, so a dismissed dialog leaves the remembered folder alone.
        RememberFolder(dir);
        // Trailing slashes are cut so that callers get one form: "/media/disk/" becomes
        // "/media/disk", while the root "/" stays because of the size test.
        std::string path = dir.toStdString();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
      },
      std::nullopt);
}

std::optional<std::string> QtFrontEnd::ChooseSaveFile(const std::string& title, const std::string& initialPath) {
  if (AnsweredByPolicy()) {
    std::fprintf(stderr, "%s\n(cancelled: no file can be chosen)\n", title.c_str());
    return policy_.ChooseSaveFile();
  }
  CMainDlg* window = window_;
  return CallOnWindow<std::optional<std::string>>(
      [=]() -> std::optional<std::string> {
        // The caller has asked about overwriting already.
        QString chosen =
            QFileDialog::getSaveFileName(window, QString::fromStdString(title), QString::fromStdString(initialPath),
                                         QStringLiteral("All Files (*)"), nullptr, QFileDialog::DontConfirmOverwrite);
        if (chosen.isEmpty()) return std::nullopt;
        // The chosen file need not exist yet; RememberFolder keeps the folder that holds it.
        RememberFolder(chosen);
        return chosen.toStdString();
      },
      std::nullopt);
}

// Closing the question first does not return to its caller yet: the completion dialog runs in an
// event loop nested inside the question's own, so that caller continues after this dialog is
// dismissed. The int result is ignored and is there because CallOnWindow has to return a value.
void QtFrontEnd::ShowCompletionDialog(const std::function<int(CMainDlg*)>& runDialog) {
  CMainDlg* window = window_;
  CallOnWindow<int>(
      [=, this] {
        // The job the window's own question was about has ended.
        CloseWindowQuestion();
        return runDialog(window);
      },
      0);
}

void QtFrontEnd::SplitComplete(int segmentsCreated, const std::string& firstSegmentName) {
  if (AnsweredByPolicy()) {
    std::fprintf(stderr, "FILE SPLIT COMPLETED SUCCESSFULLY: %d  %s\n", segmentsCreated, firstSegmentName.c_str());
    return;
  }
  // The dialog is built inside the closure because Qt widgets may be created on the GUI thread
  // alone. The captures are copies, so they outlive a worker that stops waiting.
  ShowCompletionDialog([=](CMainDlg* window) {
    CSplitCompleteDlg dlg(segmentsCreated, QString::fromStdString(firstSegmentName), window);
    return dlg.exec();
  });
}

void QtFrontEnd::ShowRebuildComplete(bool withErrors, const std::string& rebuiltFile) {
  if (AnsweredByPolicy()) {
    std::fprintf(stderr, "FILE REBUILD COMPLETED %s: %s\n", withErrors ? "WITH ERRORS" : "SUCCESSFULLY",
                 rebuiltFile.c_str());
    return;
  }
  ShowCompletionDialog([=](CMainDlg* window) {
    CRebuildCompleteDlg dlg(withErrors, QString::fromStdString(rebuiltFile), window);
    return dlg.exec();
  });
}

void QtFrontEnd::RebuildComplete(const std::string& rebuiltFile) { ShowRebuildComplete(false, rebuiltFile); }

void QtFrontEnd::RebuildCompleteWithErrors(const std::string& rebuiltFile) { ShowRebuildComplete(true, rebuiltFile); }

// A window that closes during the wait answers Cancel, so the caller is not left waiting for a
// segment nobody will supply.
SegmentChoice QtFrontEnd::SegmentError(const std::string& segmentName) {
  if (AnsweredByPolicy()) {
    // Looking again cannot help without a person.
    SegmentChoice choice = policy_.SegmentError(segmentName);
    std::fprintf(stderr, "SEGMENT ERROR\nUnable to locate the following file segment:\n%s\n(answered: %s)\n",
                 segmentName.c_str(), choice == SegmentChoice::Rebuild ? "Rebuild" : "Cancel");
    return choice;
  }
  CMainDlg* window = window_;
  return CallOnWindow<SegmentChoice>(
      [=] {
        CSegmentErrorDlg dlg(QString::fromStdString(segmentName), window);
        dlg.exec();
        return dlg.choice();
      },
      SegmentChoice::Cancel);
}

PreviewResult QtFrontEnd::Preview(PreviewRequest& request) {
  // Comes before the automatic answer, so it takes effect on that path as well.
  request.KeepPlannedPoints();
  if (auto_answer_) return PreviewResult::Cancel;
  CMainDlg* window = window_;
  // The window works on its own copy: the worker stops waiting when the
  // window closes, and the copy outlives that.
  using PreviewAnswer = std::pair<PreviewResult, PreviewRequest>;
  // The fallback carries the request as it was, so assigning it back after an early close changes
  // nothing.
  PreviewAnswer answer = CallOnWindow<PreviewAnswer>(
      [this, window, copy = request]() mutable {
        PreviewContext context;
        context.ui = this;
        context.abortEvent = &window->job().abortEvent;
        context.logging = window->job().logEnabled;
        // One index per source file, built by the first cut's preview.
        struct stat st {};
        // Size and modification time are part of the key, so a source rewritten under the same
        // name gets a new index. A file of 1000 bytes gives "path|1000|seconds.nanoseconds"; if
        // stat fails the key is the path alone.
        std::string key = copy.sourcePath;
        if (::stat(copy.sourcePath.c_str(), &st) == 0)
          key += "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
        if (key == preview_index_key_) context.index = preview_index_;
        PreviewDialog dlg(copy, context, window);
        if (dlg.Setup()) {
          dlg.exec();
          // One index is kept at a time: previewing another source replaces it. The shared pointer
          // keeps it alive after the dialog is gone, ready for the next cut.
          if (dlg.index()) {
            preview_index_key_ = key;
            preview_index_ = dlg.index();
          }
        }
        return PreviewAnswer(dlg.result(), copy);
      },
      PreviewAnswer(PreviewResult::Cancel, request));
  request = answer.second;
  return answer.first;
}

// Off the window thread the beep is queued and not waited for, so the worker goes straight on.
void QtFrontEnd::Beep(BeepKind) {
  if (OnWindowThread())
    QApplication::beep();
  else
    QMetaObject::invokeMethod(
        this, [] { QApplication::beep(); }, Qt::QueuedConnection);
}

// The window is the context object of the queued call, so Qt drops the call if the window is
// destroyed before it runs.
void QtFrontEnd::QueueOnWindow(void (CMainDlg::*handler)()) {
  if (closing_) return;
  CMainDlg* window = window_;
  // Queued even on the window thread: the events keep their order, and the
  // caller is never inside the handler.
  QMetaObject::invokeMethod(
      window, [window, handler] { (window->*handler)(); }, Qt::QueuedConnection);
}

void QtFrontEnd::ShutDown() {
  // Set before queueing, and also when closing_ makes QueueOnWindow drop the event, so
  // ShutdownPosted tells that the worker is done in either case.
  shutdown_posted_ = true;
  QueueOnWindow(&CMainDlg::OnShutDown);
}

void QtFrontEnd::JobFinished() { QueueOnWindow(&CMainDlg::OnJobFinished); }

void QtFrontEnd::OpenHelp() { QueueOnWindow(&CMainDlg::OnHelp); }

void QtFrontEnd::HideWindow() {
  // From now on nobody sees a dialog.
  hidden_ = true;
  QueueOnWindow(&CMainDlg::hide);
}

void QtFrontEnd::EditOptionInvalid() { QueueOnWindow(&CMainDlg::OnEditOptionInvalid); }

// Unlike the queued events this acts at once on the window thread, so the buttons have already
// changed when the call returns there.
void QtFrontEnd::SetStartButtonsEnabled(bool enabled) {
  CMainDlg* window = window_;
  if (closing_) return;
  if (OnWindowThread())
    window->SetStartButtons(enabled, enabled);
  else
    QMetaObject::invokeMethod(
        window, [window, enabled] { window->SetStartButtons(enabled, enabled); }, Qt::QueuedConnection);
}

void QtFrontEnd::FatalExit(int code) {
  // _Exit does not promise to flush open streams, so their output is pushed out first. It also
  // skips destructors and exit handlers, so nothing is torn down while other threads still run.
  std::fflush(nullptr);
  std::_Exit(code);
}

// The passed state goes to the hook alone; the window reads GetProgress() when it draws, so a
// delayed update shows the newest values. The hook runs even while the window is closing.
void QtFrontEnd::ProgressChanged(const ProgressState& state) {
  if (OnWindowThread()) {
    window_->ApplyProgress(GetProgress());
    return;
  }
  if (workerProgressHook) workerProgressHook(state);
  if (closing_) return;
  // At most one update is on its way to the window, and it shows the latest
  // state when it arrives; after each one the window rests a moment before
  // the next, so a fast engine never waits for the window nor floods it.
  progress_dirty_ = true;
  // progress_dirty_ has to be set before this exchange. In the other order the timer could clear
  // progress_queued_ and find nothing dirty in between, and the last change would stay undrawn
  // until another one came.
  if (progress_queued_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this, [this] { ApplyQueuedProgress(); }, Qt::QueuedConnection);
}

void QtFrontEnd::ApplyQueuedProgress() {
  // Cleared before the state is read: a change that arrives after the read sets the flag again and
  // is picked up when the rest ends.
  progress_dirty_ = false;
  window_->ApplyProgress(GetProgress());
  // The slot is freed first, then the flag is checked, and the second exchange lets either the
  // worker or this timer start the next update, not both. Changes at 0, 5 and 20 ms therefore give
  // one update near 0 and one near 30 ms.
  QTimer::singleShot(kProgressRestMs, this, [this] {
    progress_queued_ = false;
    if (progress_dirty_.exchange(false) && !progress_queued_.exchange(true)) ApplyQueuedProgress();
  });
}

}  // namespace tess::gui
