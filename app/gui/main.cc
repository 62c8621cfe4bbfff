// tessaline: the window program.
#include <QApplication>
#include <QTimer>
#include <cstdlib>

#include "app/core/job_record.h"
#include "app/gui/main_dlg.h"
#include "app/gui/screenshots.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The program ends through the worker's shutdown, never because a window closed.
  app.setQuitOnLastWindowClosed(false);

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
