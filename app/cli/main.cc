// tessaline-cli: runs one job unattended from the command line, as the
// window program does with AUTO, and inspects segment sets.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/arguments.h"
#include "app/cli/set_report.h"
#include "app/cli/terminal_frontend.h"
#include "app/core/command_line.h"
#include "app/core/requests.h"
#include "app/core/worker.h"
#include "app/engines.h"
#include "job/job_record.h"
#include "job/log.h"
#include "job/options.h"
#include "media_core/media_services.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/version.h"
#include "preview/preview_tools.h"

namespace {

using tess::cli::Action;
using tess::cli::Arguments;
using tess::cli::kExitFailed;
using tess::cli::kExitOk;
using tess::cli::kExitUsage;
using tess::cli::TerminalFrontEnd;
using tess::cli::UsageError;

std::atomic<int> g_signal{0};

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

// The size the window's fields can hold: KB up to 9999999, beyond that whole MB.
void SetPageSize(tess::SplitPage& page, uint64_t kb) {
  page.kilobytes = kb <= 9999999;
  page.megabytes = !page.kilobytes;
  page.size = static_cast<uint32_t>(page.kilobytes ? kb : kb / 1000);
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

// What the arguments ask for when the program ends before any job.
int ShowStop(const tess::cli::Stop& stop) {
  switch (stop.kind) {
    case tess::cli::Stop::Kind::Help: std::fputs(tess::cli::UsageText(), stdout); return kExitOk;
    case tess::cli::Stop::Kind::Version: {
      tess::CVersionInfo v;
      v.Open();
      std::printf("tessaline-cli %s\n", v.GetValue("FileVersion").c_str());
      return kExitOk;
    }
    case tess::cli::Stop::Kind::Usage: std::fputs(tess::cli::UsageText(), stderr); return kExitUsage;
    case tess::cli::Stop::Kind::Error: break;
  }
  return UsageError(stop.text);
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

// The preview's frame search or grab on the video FILE. The tools decode
// through the media module, opened only now.
int RunPreviewTool(tess::JobRecord& job, TerminalFrontEnd& ui, const Arguments& arguments) {
  const tess::MediaModule* media = tess::LoadMediaModule();
  if (!media || !media->previewTool) {
    ui.MessageBox(tess::kMediaLibrariesMissing, tess::Buttons::Ok, tess::Icon::Error, tess::DefaultButton::First);
    return 1;
  }
  int rc = media->previewTool(
      ui, arguments.file, arguments.tool, std::cout, [&job] { return job.abortEvent.IsSet(); },
      ::isatty(STDERR_FILENO) == 1);
  std::cout.flush();
  if (int sig = g_signal.load()) return 128 + sig;
  return rc;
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

// --verify or --info on the FILE operand.
int RunInspection(tess::JobRecord& job, TerminalFrontEnd& ui, const Arguments& arguments) {
  if (arguments.file.empty())
    return UsageError(arguments.action == Action::Verify ? "--verify needs the index FILE"
                                                         : "--info needs the index FILE");
  ui.StartJob(&job, "verify");
  std::ostringstream failure;
  int rc = arguments.action == Action::Verify
               ? tess::VerifySet(job, arguments.file, std::cout, arguments.json)
               : tess::PrintSetInfo(job, arguments.file, std::cout, arguments.json, &failure);
  ui.EndProgress();
  if (!failure.str().empty()) std::fprintf(stderr, "tessaline-cli: error: %s", failure.str().c_str());
  std::cout.flush();
  if (int sig = g_signal.load()) return 128 + sig;
  return rc == 0 ? kExitOk : kExitFailed;
}

// One unattended job through the worker, as the window runs it with AUTO.
int RunJob(tess::JobRecord& job, TerminalFrontEnd& ui, const Arguments& arguments, bool interactive) {
  job.commandLine = arguments.core;
  job.parallelPack = arguments.parallelPack;
  job.recoverySegments = arguments.recoverySegments;
  tess::CFileOpThread worker(job, tess::DefaultRoutes(), ui);
  worker.Start();

  tess::PageState pages;
  tess::PostedClick click = tess::ProcessCommandLine(job, pages, ui);
  if (arguments.sizeKB) {
    SetPageSize(pages.split, *arguments.sizeKB);
    if (pages.split.megabytes && *arguments.sizeKB % 1000 != 0)
      std::fprintf(stderr, "tessaline-cli: warning: segment size rounded down to %u MB (%u000 KB)\n", pages.split.size,
                   pages.split.size);
  }
  if (click == tess::PostedClick::Split) {
    // A later segment of a set named by mistake: the rebuild page's redirect
    // question decides, instead of splitting the segment.
    if (std::string index = tess::cli::IndexFileOfLaterSegment(pages.split.fileName); !index.empty()) {
      click = tess::PostedClick::Rebuild;
      pages.rebuild.indexFile = pages.split.fileName;
      pages.rebuild.destination = job.destDir;
      job.destDir.clear();
    }
  }
  if (click == tess::PostedClick::Split && !job.destDir.empty() && !tess::DirectoryExists(job.destDir) &&
      !interactive) {
    // Nobody can choose another folder: the job is refused rather than
    // written somewhere the user did not ask for.
    ui.MessageBox(
        "ERROR:\n\nThe destination directory specified via the command line does not exist.\n\n" + job.destDir,
        tess::Buttons::Ok, tess::Icon::Error, tess::DefaultButton::First);
    click = tess::PostedClick::None;
  }
  bool started = false;
  if (g_signal.load() == 0) {
    if (click == tess::PostedClick::Split) {
      ui.StartJob(&job, "split");
      started = tess::StartSplit(job, pages.split, ui);
    } else if (click == tess::PostedClick::Rebuild) {
      ui.StartJob(&job, "rebuild");
      started = tess::StartRebuild(job, pages.rebuild, ui);
    }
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
  const tess::cli::ParsedArguments parsed = tess::cli::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.stop) return ShowStop(*parsed.stop);
  for (const std::string& warning : parsed.warnings) std::fprintf(stderr, "tessaline-cli: %s\n", warning.c_str());
  const Arguments& arguments = parsed.arguments;

  const sigset_t signals = BlockJobSignals();
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  // Both live until the process ends: the signal thread may still use them
  // while main returns.
  TerminalFrontEnd& ui = *new TerminalFrontEnd(
      arguments.mode, interactive, !arguments.noProgress && ::isatty(STDERR_FILENO) == 1, arguments.verbose);
  tess::JobRecord& job = *new tess::JobRecord;
  job.ui = &ui;
  tess::SetLogNoticeFrontEnd(&ui);
  StartSignalThread(job, ui, signals);
  LoadProgramContext(job);

  if (arguments.tool.any()) return RunPreviewTool(job, ui, arguments);
  if (arguments.action != Action::Job) return RunInspection(job, ui, arguments);
  return RunJob(job, ui, arguments, interactive);
}
