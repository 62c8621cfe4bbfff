#include "tests/gui/gui_test_util.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace tess::gui::testing {

Answerer::Answerer() {
  timer_.setInterval(10);
  connect(&timer_, &QTimer::timeout, this, &Answerer::Poll);
  timer_.start();
}

QStringList Answerer::messageTexts() const {
  QStringList out;
  for (const SeenDialog& s : seen_)
    if (s.kind == QLatin1String("QMessageBox")) out << s.text;
  return out;
}

int Answerer::count(const QString& kind) const {
  int n = 0;
  for (const SeenDialog& s : seen_) n += s.kind == kind;
  return n;
}

void Answerer::Poll() {
  // A dialog shown again after it was closed is a new question.
  if (answered_ && !answered_->isVisible()) answered_ = nullptr;
  QWidget* w = QApplication::activeModalWidget();
  if (!w || !w->isVisible() || w == answered_) return;
  answered_ = w;
  SeenDialog s;
  s.kind = QString::fromLatin1(w->metaObject()->className());
  s.kind = s.kind.section(QStringLiteral("::"), -1);
  if (onDialog) onDialog(w);
  if (!w->isVisible()) {
    // onDialog answered it.
    seen_.push_back(s);
    return;
  }
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    s.text = box->text();
    s.icon = box->icon();
    s.buttons = box->standardButtons();
    s.defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
    seen_.push_back(s);
    QMessageBox::StandardButton b = s.defaultButton;
    if (!buttons.empty()) {
      b = buttons.front();
      buttons.pop_front();
    }
    if (QAbstractButton* button = box->button(b))
      button->click();
    else
      box->reject();
    return;
  }
  if (auto* fd = qobject_cast<QFileDialog*>(w)) {
    s.text = fd->windowTitle();
    s.filters = fd->nameFilters();
    s.directory = fd->directory().absolutePath();
    if (auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) s.fileName = edit->text();
    seen_.push_back(s);
    QString path;
    if (!paths.empty()) {
      path = paths.front();
      paths.pop_front();
    }
    if (path.isEmpty()) {
      fd->reject();
    } else {
      // Typed as a user would: selectFile depends on the directory listing,
      // which loads in the background, so the dialog could take the folder
      // it shows instead (or stay open and be seen twice).
      if (auto* view = fd->findChild<QAbstractItemView*>(QStringLiteral("listView"))) view->clearSelection();
      if (auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        edit->setText(path);
      else
        fd->selectFile(path);
      auto* dialog = static_cast<QDialog*>(fd);
      dialog->accept();
      // accept() keeps the dialog open when it does not take the name; the
      // scripted user meant it.
      if (dialog->isVisible()) dialog->done(QDialog::Accepted);
    }
    return;
  }
  QStringList fields;
  for (QLineEdit* e : w->findChildren<QLineEdit*>()) fields << e->text();
  s.text = fields.join(QLatin1Char('|'));
  seen_.push_back(s);
  if (auto* d = qobject_cast<QDialog*>(w)) d->accept();
}

void ClickButton(QWidget* w) {
  auto* b = qobject_cast<QAbstractButton*>(w);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->isVisible()) << b->text().toStdString();
  if (b->isEnabled()) b->click();
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(5);
  }
  return true;
}

WindowFixture::WindowFixture(std::vector<std::string> args, Routes routes, const std::function<void()>& seed) {
  if (seed) seed();
  job_ = std::make_unique<JobRecord>();
  job_->commandLine = std::move(args);
  window_ = std::make_unique<CMainDlg>(*job_, std::move(routes));
  window_->show();
  QApplication::processEvents();
}

WindowFixture::~WindowFixture() { window_.reset(); }

void WindowFixture::Click(int id) { ClickButton(control<QAbstractButton>(id)); }

bool WindowFixture::WaitIdle(int timeoutMs) {
  // busy() stays true from the click until the window was reset.
  return WaitFor([this] { return !window_->busy(); }, timeoutMs);
}

}  // namespace tess::gui::testing
