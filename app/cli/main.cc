// tessaline-cli: runs one job unattended from the command line, as the
// window program does with AUTO, and inspects segment sets.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/terminal_frontend.h"
#include "app/core/command_line.h"
#include "job/job_record.h"
#include "job/log.h"
#include "job/options.h"
#include "app/core/requests.h"
#include "app/engines.h"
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
    "  --info           print the parameters of the segment set of the index FILE\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "  --               what follows is the FILE, even if it starts with '-'\n"
    "\n"
    "Messages and questions go to standard error, completion reports to standard\n"
    "output. Exit status: 0 success, 1 the job failed, was refused or aborted,\n"
    "2 bad usage, 130 interrupted.\n";

std::atomic<int> g_signal{0};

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

// The report of a successful unattended job: the window program shows no
// completion dialog then, but a terminal user wants to see the outcome.
void ReportSuccess(TerminalFrontEnd& ui, const tess::JobRecord& job) {
  if (ui.CompletionShown()) return;
  if (!job.jobIsSplit)
    ui.RebuildComplete(job.rebuildOutputPath);
  else if (job.completedSegments >= 0)
    ui.SplitComplete(job.completedSegments, job.completedFirstSegment);
}

enum class Action { Job, Verify, Info };

struct Arguments {
  tess::AnswerMode mode = tess::AnswerMode::Default;
  Action action = Action::Job;
  // The arguments the job's own command line takes: options and the file.
  std::vector<std::string> core;
};

// Reads the arguments into out. An exit code when the program ends here
// (help, version, bad usage).
std::optional<int> ParseArguments(const std::vector<std::string>& args, Arguments& out) {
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
      out.core.push_back(a);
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
      out.mode = *m;
      continue;
    }
    if (lower == "--verify") {
      out.action = Action::Verify;
      continue;
    }
    if (lower == "--info") {
      out.action = Action::Info;
      continue;
    }
    if (lower == "--dest") {
      if (i + 1 >= args.size()) return UsageError("option '--dest' needs a directory");
      out.core.push_back("--dest=" + args[++i]);
      continue;
    }
    // The other options with a value take it as the next argument too.
    if (lower == "--size" || lower == "--mode" || lower == "--edittime" || lower == "--editframe") {
      if (i + 1 >= args.size()) return UsageError("option '" + a + "' needs a value");
      out.core.push_back(lower + "=" + args[++i]);
      continue;
    }
    if (IsCoreOption(a)) {
      out.core.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return UsageError("unknown option '" + a + "'");
    if (++operands > 1) return UsageError("more than one file given: '" + a + "'");
    out.core.push_back(a);
  }
  if (out.core.empty() && out.action == Action::Job) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  return std::nullopt;
}

// Blocks the signals that stop a job before any thread starts, so only
// sigwait sees them; returns them.
sigset_t BlockJobSignals() {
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
  return set;
}

// The program context and the stored options, as the window loads them.
void LoadProgramContext(tess::JobRecord& job) {
  tess::LoadOptions(job);
  tess::WriteDefaultSettings();
  job.programDir = tess::GetProgramDirectory();
  tess::CVersionInfo version;
  if (version.Open()) job.versionText = version.GetValue("FileVersion");
  job.autoRun = true;
}

// --verify or --info on the index file among the arguments.
int RunInspection(tess::JobRecord& job, const Arguments& arguments) {
  std::string index;
  for (const auto& a : arguments.core)
    if (!IsCoreOption(a)) index = a;
  if (index.empty())
    return UsageError(arguments.action == Action::Verify ? "--verify needs the index FILE"
                                                         : "--info needs the index FILE");
  int rc = arguments.action == Action::Verify ? tess::VerifySet(job, index, std::cout)
                                              : tess::PrintSetInfo(job, index, std::cout);
  std::cout.flush();
  if (int sig = g_signal.load()) return 128 + sig;
  return rc == 0 ? kExitOk : kExitFailed;
}

// One unattended job through the worker, as the window runs it with AUTO.
int RunJob(tess::JobRecord& job, TerminalFrontEnd& ui, const Arguments& arguments) {
  job.commandLine = arguments.core;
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

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (auto exitCode = ParseArguments(std::vector<std::string>(argv + 1, argv + argc), arguments)) return *exitCode;

  const sigset_t signals = BlockJobSignals();
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  // Both live until the process ends: the signal thread may still use them
  // while main returns.
  TerminalFrontEnd& ui = *new TerminalFrontEnd(arguments.mode, interactive, ::isatty(STDERR_FILENO) == 1);
  tess::JobRecord& job = *new tess::JobRecord;
  job.ui = &ui;
  tess::SetLogNoticeFrontEnd(&ui);
  StartSignalThread(job, ui, signals);
  LoadProgramContext(job);

  if (arguments.action != Action::Job) return RunInspection(job, arguments);
  return RunJob(job, ui, arguments);
}
