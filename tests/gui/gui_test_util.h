#pragma once
// Helpers for the window tests: a window on its own settings, and an
// answerer that plays the user in front of every modal dialog.

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/engines.h"
#include "app/gui/main_dlg.h"
#include "app/gui/string_table.h"
#include "job/job_record.h"
#include "tests/support/test_util.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(" | ").toStdString() << ']'; }

namespace tess::gui::testing {

// One modal dialog as the answerer saw it.
struct SeenDialog {
  QString kind;  // "QMessageBox", "QFileDialog", "CSplitCompleteDlg", ...
  QString text;  // message text, file dialog title, or the dialog's fields joined by '|'
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  QStringList filters;  // file dialogs
  QString directory;    // file dialogs: the folder they opened in
  QString fileName;     // file dialogs: the name they suggested
};

// Answers modal dialogs from a script while the test waits in the event
// loop. Message boxes take the next scripted button (the default button
// when the script is empty); file dialogs take the next scripted path
// (rejected when empty); other dialogs are accepted.
class Answerer : public QObject {
 public:
  Answerer();
  std::deque<QMessageBox::StandardButton> buttons;
  std::deque<QString> paths;
  // Called with each dialog before it is answered (e.g. to read the window).
  std::function<void(QWidget* dialog)> onDialog;
  const std::vector<SeenDialog>& seen() const { return seen_; }
  QStringList messageTexts() const;
  // Dialogs of kind seen so far.
  int count(const QString& kind) const;

 private:
  void Poll();
  QTimer timer_;
  std::vector<SeenDialog> seen_;
  // The dialog answered last. It can still be the active modal widget at
  // the next poll (a file dialog closes after its accept returns); it is
  // never recorded or answered twice. Null once it is deleted.
  QPointer<QWidget> answered_;
};

// Presses a button the way a mouse click does (press, release, clicked).
void ClickButton(QWidget* button);

// Waits in the event loop until pred holds; false after timeoutMs.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 15000);

// A window on private settings, with its own job record.
class WindowFixture {
 public:
  // seed runs on the private settings before the window opens.
  explicit WindowFixture(std::vector<std::string> args = {}, Routes routes = DefaultRoutes(),
                         const std::function<void()>& seed = {});
  ~WindowFixture();
  CMainDlg& window() { return *window_; }
  JobRecord& job() { return *job_; }
  template <class T>
  T* control(int id) {
    return FindControl<T>(window_.get(), id);
  }
  void Click(int id);
  // Waits until the window is idle again after a job.
  bool WaitIdle(int timeoutMs = 20000);

 private:
  tess::testing::IsolatedHome home_;
  std::unique_ptr<JobRecord> job_;
  std::unique_ptr<CMainDlg> window_;
};

}  // namespace tess::gui::testing
