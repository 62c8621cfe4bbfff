// tessaline: the window program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/gui/colours.h"
#include "app/gui/main_dlg.h"
#include "app/gui/screenshots.h"
#include "job/job_record.h"
#include "platform/version.h"

namespace {

const char kUsage[] =
    "Usage: tessaline [FILE] [OPTION]...\n"
    "The Tessaline window: split FILE into segments, or rebuild a file from its\n"
    "segment index file (a name containing .0000.seg).\n"
    "\n"
    "Options, written /KEY[=VALUE] or --key[=value] (keys and values in any case):\n"
    "  --size=KB           segment size in KB (8 or more digits: divided by 1000, in MB)\n"
    "  --mode=STD|VID|RAW  standard split, video smart split, raw split\n"
    "  --dest=DIR          destination directory\n"
    "  --raid              write a parity segment (standard split)\n"
    "  --comp              compress the segments (standard split)\n"
    "  --edittime=A,B      cut one clip from A to B seconds (smart split)\n"
    "  --editframe=A,B     cut one clip from frame A to frame B (smart split)\n"
    "  --auto              run the job without a click, then end the program\n"
    "  --quiet             as --auto, with the window hidden: every message and\n"
    "                      question goes to standard error and takes its default\n"
    "                      answer\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the version\n"
    "\n"
    "Exit status: 10 the program ended normally or an unattended job succeeded,\n"
    "11 an unattended job failed, was refused or was aborted, 1 a fatal read or\n"
    "write error.\n";

// --help and --version answer before any window or display is needed.
bool AnsweredWithoutWindow(int argc, char** argv, int& code) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      code = 0;
      return true;
    }
    if (a == "--version" || a == "-V") {
      tess::CVersionInfo v;
      v.Open();
      std::printf("tessaline %s\n", v.GetValue("FileVersion").c_str());
      code = 0;
      return true;
    }
  }
  return false;
}

// While the application is made: Qt's messages are held back, and a fatal
// one (no display, no platform plugin) ends the program with one line
// instead of an abort.
QtMessageHandler g_previous_handler = nullptr;
QList<std::pair<QtMsgType, QString>>* g_held = nullptr;

void StartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const char* display = std::getenv("DISPLAY");          // NOLINT(concurrency-mt-unsafe) one thread yet
    const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    const bool none = (!display || !*display) && (!wayland || !*wayland);
    std::fprintf(stderr, "tessaline: cannot open a window: %s; tessaline-cli runs the same jobs in a terminal\n",
                 none ? "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)" : "the display cannot be reached");
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (g_held) g_held->append({type, text});
  (void)context;
}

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
  if (int code = 0; AnsweredWithoutWindow(argc, argv, code)) return code;
  QList<std::pair<QtMsgType, QString>> held;
  g_held = &held;
  g_previous_handler = qInstallMessageHandler(StartupMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(g_previous_handler);
  g_held = nullptr;
  for (const auto& [type, text] : held) {
    if (g_previous_handler)
      g_previous_handler(type, QMessageLogContext(), text);
    else
      std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
  // The program ends through the worker's shutdown, never because a window closed.
  app.setQuitOnLastWindowClosed(false);
  CatchTerminatingSignals(app);

  // The screenshots' dark theme, as a user's qt6ct "darker" scheme gives it.
  if (const char* set = std::getenv("TESSALINE_SCREENSHOT_SET"); set && std::string(set) == "dark") {  // NOLINT
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(tess::gui::DarkPalette());
  }

  tess::JobRecord job;
  // QApplication has taken its own options out of argv.
  for (int i = 1; i < argc; ++i) job.commandLine.emplace_back(argv[i]);

  // Scripted runs: answer every question with its default button.
  // NOLINTNEXTLINE(concurrency-mt-unsafe) read before the worker starts; nothing calls setenv
  const char* autoAnswer = std::getenv("TESSALINE_AUTO_ANSWER");
  tess::gui::CMainDlg window(job, tess::DefaultRoutes(), autoAnswer && *autoAnswer && *autoAnswer != '0');
  QObject::connect(&window, &tess::gui::CMainDlg::shutdownRequested, &app,
                   [](int code) { QCoreApplication::exit(code); });

  const char* shots = std::getenv("TESSALINE_SCREENSHOTS");  // NOLINT(concurrency-mt-unsafe) as above
  if (shots && *shots) {
    QString dir = QString::fromLocal8Bit(shots);
    const char* set = std::getenv("TESSALINE_SCREENSHOT_SET");  // NOLINT(concurrency-mt-unsafe) as above
    QString suffix = set && *set ? QStringLiteral("-") + QString::fromLocal8Bit(set) : QString();
    QTimer::singleShot(0, &window, [&window, dir, suffix] {
      QCoreApplication::exit(tess::gui::TakeScreenshots(window, dir, suffix));
    });
  }
  window.show();
  return app.exec();
}
