// tessaline-cli: runs one job unattended from the command line, as the
// window program does with AUTO, and inspects segment sets.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/preview_tools.h"
#include "app/cli/terminal_frontend.h"
#include "app/core/command_line.h"
#include "app/core/job_record.h"
#include "app/core/log.h"
#include "app/core/options.h"
#include "app/core/requests.h"
#include "app/core/routes.h"
#include "app/core/worker.h"
#include "container/set_inspector.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/version.h"

namespace {

using tess::cli::TerminalFrontEnd;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: tessaline-cli [FILE] [OPTION]...\n"
    "Split FILE into segments, or rebuild a file from its segment index file\n"
    "(a name containing .0000.seg). Runs one job unattended.\n"
    "\n"
    "Options, written /KEY[=VALUE] or --key[=value] (keys and values in any case):\n"
    "  SIZE=KB          segment size in KB (8 or more digits: divided by 1000, in MB)\n"
    "  MODE=STD|VID|RAW standard split, video smart split, raw split\n"
    "  DEST=DIR         destination directory (for a rebuild: of the rebuilt file)\n"
    "  RAID             write a parity segment (standard split)\n"
    "  COMP             compress the segments (standard split)\n"
    "  EDITTIME=A,B     cut one clip from A to B seconds (smart split)\n"
    "  EDITFRAME=A,B    cut one clip from frame A to frame B (smart split)\n"
    "  AUTO, QUIET      accepted; every run is unattended\n"
    "The --key forms of SIZE, MODE, DEST, EDITTIME and EDITFRAME also take the\n"
    "value as the next argument: --size 1440.\n"
    "\n"
    "Program options:\n"
    "  --answers=default|yes|no  how questions are answered when standard input\n"
    "                            is not a terminal (default: each default button)\n"
    "  --verify         check the segment set of the index FILE without writing\n"
    "  --find=keyframe|black|fade  print the time and frame number of the next\n"
    "                   keyframe, black frame or fade frame of the video FILE\n"
    "  --at=SECONDS     where --find starts (default 0)\n"
    "  --reverse        --find searches backwards (the last one at or before)\n"
    "  --grab=SECONDS --out=FILE  save the frame at SECONDS as a 24-bit bitmap\n"
    "                   (\".BMP\" is appended unless FILE ends in .bmp)\n"
    "  --info           print the parameters of the segment set of the index FILE\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "  --               what follows is the FILE, even if it starts with '-'\n"
    "\n"
    "Messages and questions go to standard error, completion reports to standard\n"
    "output. Exit status: 0 success, 1 the job failed, was refused or aborted,\n"
    "2 bad usage, 130 interrupted.\n";

std::atomic<int> g_signal{0};

// A number of seconds, not negative.
std::optional<double> ParseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 1e9) return std::nullopt;
  return v;
}

int UsageError(const std::string& text) {
  std::fprintf(stderr, "tessaline-cli: %s\nTry 'tessaline-cli --help' for more information.\n", text.c_str());
  return kExitUsage;
}

// Signals are taken by one thread with sigwait, so the abort request is set
// outside any signal handler. A second signal ends the program at once.
void StartSignalThread(tess::JobRecord& job, TerminalFrontEnd& ui, const sigset_t& set) {
  std::thread([&job, &ui, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_signal.exchange(sig) != 0) std::_Exit(128 + sig);
      job.abortEvent.Set();
      ui.NoteInterrupt();
    }
  }).detach();
}

bool IsCoreOption(const std::string& arg) {
  std::array<std::string, 10> slots = tess::SplitCommandLine({arg});
  return !slots[1].empty();
}

// Modification time in nanoseconds, or -1.
// The report of a successful unattended job: the window program shows no
// completion dialog then, but a terminal user wants to see the outcome.
void ReportSuccess(TerminalFrontEnd& ui, const tess::JobRecord& job) {
  if (ui.CompletionShown()) return;
  if (!job.jobIsSplit)
    ui.RebuildComplete(job.rebuildOutputPath);
  else if (job.completedSegments >= 0)
    ui.SplitComplete(job.completedSegments, job.completedFirstSegment);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tess::AnswerMode mode = tess::AnswerMode::Default;
  enum class Action { Job, Verify, Info } action = Action::Job;
  std::vector<std::string> core;
  tess::cli::PreviewToolRequest tool;
  int operands = 0;
  bool optionsEnded = false;  // after "--" every argument is a file name

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      if (++operands > 1) return UsageError("more than one file given: '" + a + "'");
      core.push_back(a);
      continue;
    }
    std::string lower = a;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "--help" || lower == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (lower == "--version") {
      tess::CVersionInfo v;
      v.Open();
      std::printf("tessaline-cli %s\n", v.GetValue("FileVersion").c_str());
      return kExitOk;
    }
    if (lower.rfind("--answers", 0) == 0) {
      std::string value;
      if (lower.size() > 9 && lower[9] == '=') {
        value = a.substr(10);
      } else if (lower.size() == 9 && i + 1 < args.size()) {
        value = args[++i];
      } else {
        return UsageError("option '--answers' needs default, yes or no");
      }
      auto m = tess::ParseAnswerMode(value);
      if (!m) return UsageError("invalid answer mode '" + value + "' (default, yes or no)");
      mode = *m;
      continue;
    }
    // The preview tools: --key=value, or the value as the next argument.
    if (lower.rfind("--find", 0) == 0 || lower.rfind("--at", 0) == 0 || lower.rfind("--grab", 0) == 0 ||
        lower.rfind("--out", 0) == 0) {
      std::string key = lower.substr(0, lower.find('='));
      if (key == "--find" || key == "--at" || key == "--grab" || key == "--out") {
        std::string value;
        if (key.size() < a.size()) {
          value = a.substr(key.size() + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return UsageError("option '" + key + "' needs a value");
        }
        if (key == "--find") {
          std::string v = value;
          for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (v != "keyframe" && v != "black" && v != "fade")
            return UsageError("invalid frame type '" + value + "' (keyframe, black or fade)");
          tool.find = v;
        } else if (key == "--out") {
          if (value.empty()) return UsageError("option '--out' needs a file name");
          tool.out = value;
        } else {
          std::optional<double> s = ParseSeconds(value);
          if (!s) return UsageError("invalid time '" + value + "' for '" + key + "' (seconds, 0 or more)");
          if (key == "--at")
            tool.at = *s;
          else
            tool.grab = *s;
        }
        continue;
      }
    }
    if (lower == "--reverse") {
      tool.reverse = true;
      continue;
    }
    if (lower == "--verify") {
      action = Action::Verify;
      continue;
    }
    if (lower == "--info") {
      action = Action::Info;
      continue;
    }
    if (lower == "--dest") {
      if (i + 1 >= args.size()) return UsageError("option '--dest' needs a directory");
      core.push_back("--dest=" + args[++i]);
      continue;
    }
    // The other options with a value take it as the next argument too.
    if (lower == "--size" || lower == "--mode" || lower == "--edittime" || lower == "--editframe") {
      if (i + 1 >= args.size()) return UsageError("option '" + a + "' needs a value");
      core.push_back(lower + "=" + args[++i]);
      continue;
    }
    if (IsCoreOption(a)) {
      core.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return UsageError("unknown option '" + a + "'");
    if (++operands > 1) return UsageError("more than one file given: '" + a + "'");
    core.push_back(a);
  }
  if (tool.any()) {
    if (!tool.find.empty() && tool.grab) return UsageError("--find and --grab cannot be used together");
    if (tool.grab && tool.out.empty()) return UsageError("--grab needs --out=FILE");
    if (action != Action::Job) return UsageError("--find and --grab cannot be used with --verify or --info");
    if (operands != 1) return UsageError("--find and --grab need the video FILE");
  } else if (tool.reverse || !tool.out.empty()) {
    return UsageError("--reverse and --out go with --find or --grab");
  }
  if (core.empty() && action == Action::Job) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  // Block the signals before any thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A terminal that goes away (window closed, connection lost) stops the job
  // as Ctrl-C does, so no partial segments stay behind; under nohup the
  // signal stays ignored.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away must not turn a finished job into a crash.
  signal(SIGPIPE, SIG_IGN);

  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  // Both live until the process ends: the signal thread may still use them
  // while main returns.
  TerminalFrontEnd& ui = *new TerminalFrontEnd(mode, interactive, ::isatty(STDERR_FILENO) == 1);
  tess::JobRecord& job = *new tess::JobRecord;
  job.ui = &ui;
  tess::SetLogNoticeFrontEnd(&ui);
  StartSignalThread(job, ui, set);

  if (tool.any()) {
    std::string file;
    for (const auto& a : core)
      if (!IsCoreOption(a)) file = a;
    int rc = tess::cli::RunPreviewTool(ui, file, tool, std::cout, [&job] { return job.abortEvent.IsSet(); },
                                       ::isatty(STDERR_FILENO) == 1);
    std::cout.flush();
    if (int sig = g_signal.load()) return 128 + sig;
    return rc;
  }

  tess::LoadOptions(job);
  tess::WriteDefaultSettings();
  job.programDir = tess::GetProgramDirectory();
  tess::CVersionInfo version;
  if (version.Open()) job.versionText = version.GetValue("FileVersion");
  job.autoRun = true;

  if (action != Action::Job) {
    std::string index;
    for (const auto& a : core)
      if (!IsCoreOption(a)) index = a;
    if (index.empty()) return UsageError(action == Action::Verify ? "--verify needs the index FILE"
                                                                  : "--info needs the index FILE");
    int rc = action == Action::Verify ? tess::VerifySet(job, index, std::cout) : tess::PrintSetInfo(job, index, std::cout);
    std::cout.flush();
    if (int sig = g_signal.load()) return 128 + sig;
    return rc == 0 ? kExitOk : kExitFailed;
  }

  job.commandLine = core;
  tess::CFileOpThread worker(job, tess::DefaultRoutes());
  worker.Start();

  tess::PageState pages;
  tess::PostedClick click = tess::ProcessCommandLine(job, pages, ui);
  bool started = false;
  if (g_signal.load() == 0) {
    if (click == tess::PostedClick::Split)
      started = tess::StartSplit(job, pages.split, ui);
    else if (click == tess::PostedClick::Rebuild)
      started = tess::StartRebuild(job, pages.rebuild, ui);
  }
  // A refused click leaves the worker idle; ask it to end.
  if (!started) job.abortEvent.Set();
  ui.WaitForShutdown();
  worker.Join();
  ui.EndProgress();

  // A job that completed keeps its output, even when a signal came late.
  if (started && job.unattendedSuccess) {
    ReportSuccess(ui, job);
    return kExitOk;
  }
  if (int sig = g_signal.load()) return 128 + sig;
  return kExitFailed;
}
