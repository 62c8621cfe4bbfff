// tessaline: the window program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>

#include "job/job_record.h"
#include "app/gui/main_dlg.h"
#include "app/gui/screenshots.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnTerminatingSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
}

// SIGTERM (logout, shutdown), SIGINT and SIGHUP end the program through its
// normal exit, so a running job is aborted and its partial output deleted;
// a second signal kills at once. Signals ignored at start stay ignored.
void CatchTerminatingSignals(QApplication& app) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    unsigned char b = 0;
    if (::read(g_signal_pipe[0], &b, 1) == 1) QCoreApplication::exit(128 + b);
  });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = OnTerminatingSignal;
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The program ends through the worker's shutdown, never because a window closed.
  app.setQuitOnLastWindowClosed(false);
  CatchTerminatingSignals(app);

  tess::JobRecord job;
  // QApplication has taken its own options out of argv.
  for (int i = 1; i < argc; ++i) job.commandLine.emplace_back(argv[i]);

  // Scripted runs: answer every question with its default button.
  const char* autoAnswer = std::getenv("TESSALINE_AUTO_ANSWER");
  tess::gui::CMainDlg window(job, tess::DefaultRoutes(), autoAnswer && *autoAnswer && *autoAnswer != '0');
  QObject::connect(&window, &tess::gui::CMainDlg::shutdownRequested, &app,
                   [](int code) { QCoreApplication::exit(code); });

  const char* shots = std::getenv("TESSALINE_SCREENSHOTS");
  if (shots && *shots) {
    QString dir = QString::fromLocal8Bit(shots);
    QTimer::singleShot(0, &window, [&window, dir] { QCoreApplication::exit(tess::gui::TakeScreenshots(window, dir)); });
  }
  window.show();
  return app.exec();
}
