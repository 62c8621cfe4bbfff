// tessaline-cli: runs one job unattended from the command line, as the
// window program does with AUTO, and inspects segment sets.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/terminal_frontend.h"
#include "app/core/command_line.h"
#include "app/core/requests.h"
#include "app/core/worker.h"
#include "app/engines.h"
#include "container/segment_naming.h"
#include "container/set_inspector.h"
#include "job/job_record.h"
#include "job/log.h"
#include "job/options.h"
#include "media_core/media_services.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/version.h"
#include "preview/preview_tools.h"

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
    "Job options, written --key[=value] or /KEY[=VALUE] (keys and values in any case):\n"
    "  --size=SIZE         segment size: a number of KB, or with a suffix K, M, G\n"
    "                      (powers of 1024) or KB, MB, GB (powers of 1000 KB);\n"
    "                      the /SIZE form reads its leading digits as KB (8 or\n"
    "                      more digits: divided by 1000, in MB)\n"
    "  --mode=std|vid|raw  standard split, video smart split, raw split\n"
    "  -o, --dest=DIR      destination directory (for a rebuild: of the rebuilt file)\n"
    "  --raid              write a parity segment (standard split)\n"
    "  --comp              compress the segments (standard split); every copy of\n"
    "                      the program writes the same bytes for the same file\n"
    "  --pack=default|parallel  with --comp: parallel chooses the blocks so that\n"
    "                      every CPU compresses at once; faster, above all with\n"
    "                      small segments, and rebuilt like any set, but its\n"
    "                      bytes differ from the default's (usage error without\n"
    "                      --comp or outside a standard split)\n"
    "  --edittime=A,B      cut one clip from A to B seconds (smart split)\n"
    "  --editframe=A,B     cut one clip from frame A to frame B (smart split)\n"
    "  --auto, --quiet     accepted; every run is unattended\n"
    "Options with a value also take it as the next argument: --size 1440.\n"
    "\n"
    "Program options:\n"
    "  --answers=default|yes|no  how questions are answered when standard input\n"
    "                      is not a terminal (default: each default button)\n"
    "  -y                  the same as --answers=yes\n"
    "  --verify            check the segment set of the index FILE without writing\n"
    "  --info              list the segments and parameters of the set of the index FILE\n"
    "  --json              with --verify or --info: one JSON object on standard output\n"
    "  --find=keyframe|black|fade  print the time and frame number of the next\n"
    "                      keyframe, black frame or fade frame of the video FILE\n"
    "  --at=SECONDS        where --find starts (default 0)\n"
    "  --reverse           --find searches backwards (the last one at or before)\n"
    "  --grab=SECONDS --out=FILE  save the frame at SECONDS as a 24-bit bitmap\n"
    "                      (\".BMP\" is appended unless FILE ends in .bmp)\n"
    "  -q                  no progress display\n"
    "  --verbose           the full completion report instead of one line\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the version\n"
    "  --                  what follows is the FILE, even if it starts with '-'\n"
    "\n"
    "Messages and questions go to standard error, completion reports to standard\n"
    "output. A rebuild never replaces an existing file unless it completed with\n"
    "the right MD5 signature; a damaged result is kept as NAME.damaged.\n"
    "\n"
    "Exit status: 0 success (for --verify: the set rebuilds exactly), 1 the job\n"
    "failed, was refused or aborted (for --verify: the set does not rebuild\n"
    "exactly), 2 bad usage, 130 interrupted.\n"
    "\n"
    "Examples:\n"
    "  tessaline-cli big.iso --size=1350 --mode=raw   floppy-sized raw pieces\n"
    "  tessaline-cli movie.mpg --size=700M --raid      CD-sized segments with parity\n"
    "  tessaline-cli movie.mpg.0000.seg -o restore     rebuild into restore/\n"
    "  tessaline-cli movie.mpg.0000.seg --verify       is the set complete and sound?\n";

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

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A --size value in KB: digits, then nothing (KB), K, M or G (powers of
// 1024) or KB, MB or GB (powers of 1000 KB, as the window's MB unit).
std::optional<uint64_t> ParseSizeKB(const std::string& value) {
  size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  const uint64_t n = std::stoull(value.substr(0, digits));
  const std::string suffix = Lower(value.substr(digits));
  static const std::pair<const char*, uint64_t> kUnits[] = {
      {"", 1}, {"k", 1}, {"m", 1024}, {"g", 1024 * 1024}, {"kb", 1}, {"mb", 1000}, {"gb", 1000 * 1000}};
  for (const auto& [name, factor] : kUnits)
    if (suffix == name) return n * factor;
  return std::nullopt;
}

// The size the window's fields can hold: KB up to 9999999, beyond that whole MB.
void SetPageSize(tess::SplitPage& page, uint64_t kb) {
  page.kilobytes = kb <= 9999999;
  page.megabytes = !page.kilobytes;
  page.size = static_cast<uint32_t>(page.kilobytes ? kb : kb / 1000);
}

// The index file of the set that name belongs to, when name ends with a
// segment number other than 0000 (".0003.seg", any case) and that index
// file exists; empty otherwise.
std::string IndexFileOfLaterSegment(const std::string& name) {
  const std::string upper = tess::ToUpper(tess::FileNamePart(name));
  if (upper.size() < 10) return std::string();
  const std::string end = upper.substr(upper.size() - 9);
  if (end[0] != '.' || end.compare(5, 4, ".SEG") != 0 || end.compare(1, 4, "0000") == 0) return std::string();
  for (int i = 1; i <= 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(end[i]))) return std::string();
  std::string index = name.substr(0, name.size() - 9) + ".0000" + name.substr(name.size() - 4);
  return tess::FileExists(index) ? index : std::string();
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
  std::string file;                // the FILE operand
  std::optional<uint64_t> sizeKB;  // from the --size form
  std::string modeValue;           // lower case, from either form
  bool raid = false, comp = false, json = false, noProgress = false, verbose = false;
  bool parallelPack = false;  // --pack=parallel
  tess::PreviewToolRequest tool;  // --find / --grab
};

// Reads the arguments into out. An exit code when the program ends here
// (help, version, bad usage).
std::optional<int> ParseArguments(const std::vector<std::string>& args, Arguments& out) {
  int operands = 0;
  bool optionsEnded = false;  // after "--" every argument is a file name

  auto addFile = [&](const std::string& a) -> int {
    if (++operands > 1) return UsageError("more than one file given: '" + a + "'");
    if (a == "-") return UsageError("reading standard input is not supported");
    out.core.push_back(a);
    out.file = a;
    return 0;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      if (int rc = addFile(a)) return rc;
      continue;
    }
    const std::string lower = Lower(a);
    if (lower == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (lower == "--version" || a == "-V") {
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
    if (a == "-y") {
      out.mode = tess::AnswerMode::Yes;
      continue;
    }
    if (a == "-q") {
      out.noProgress = true;
      continue;
    }
    if (lower == "--verbose") {
      out.verbose = true;
      continue;
    }
    if (lower == "--json") {
      out.json = true;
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
          out.tool.find = v;
        } else if (key == "--out") {
          if (value.empty()) return UsageError("option '--out' needs a file name");
          out.tool.out = value;
        } else {
          std::optional<double> s = ParseSeconds(value);
          if (!s) return UsageError("invalid time '" + value + "' for '" + key + "' (seconds, 0 or more)");
          if (key == "--at")
            out.tool.at = *s;
          else
            out.tool.grab = *s;
        }
        continue;
      }
    }
    if (lower == "--reverse") {
      out.tool.reverse = true;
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
    if (lower == "--dest" || a == "-o") {
      if (i + 1 >= args.size()) return UsageError("option '" + a + "' needs a directory");
      out.core.push_back("--dest=" + args[++i]);
      continue;
    }
    std::string key = lower, value;
    bool hasValue = false;
    if (size_t eq = lower.find('='); lower.rfind("--", 0) == 0 && eq != std::string::npos) {
      key = lower.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // The other options with a value take it as the next argument too.
    if (!hasValue &&
        (key == "--size" || key == "--mode" || key == "--pack" || key == "--edittime" || key == "--editframe")) {
      if (i + 1 >= args.size()) return UsageError("option '" + a + "' needs a value");
      value = args[++i];
      hasValue = true;
    }
    if (key == "--size") {
      out.sizeKB = ParseSizeKB(value);
      if (!out.sizeKB || *out.sizeKB > 9999999ull * 1000)
        return UsageError("invalid size '" + value + "' (a number of KB, or with K, M, G, KB, MB or GB)");
      continue;
    }
    if (key == "--mode") {
      out.modeValue = Lower(value);
      if (out.modeValue != "std" && out.modeValue != "vid" && out.modeValue != "raw")
        return UsageError("invalid mode '" + value + "' (std, vid or raw)");
      out.core.push_back("--mode=" + out.modeValue);
      continue;
    }
    if (key == "--pack") {
      const std::string v = Lower(value);
      if (v != "default" && v != "parallel") return UsageError("invalid packing '" + value + "' (default or parallel)");
      out.parallelPack = v == "parallel";
      continue;
    }
    if (key == "--edittime" || key == "--editframe") {
      out.core.push_back(key + "=" + value);
      continue;
    }
    if (IsCoreOption(a)) {
      // The /KEY form keeps its own reading; RAID, COMP and MODE are noted
      // to say when the mode ignores them.
      const std::string upper = tess::ToUpper(a.substr(a.find_first_not_of("/-")));
      if (upper == "RAID") out.raid = true;
      if (upper == "COMP") out.comp = true;
      if (upper.rfind("MODE=", 0) == 0) out.modeValue = Lower(upper.substr(5));
      out.core.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return UsageError("unknown option '" + a + "'");
    if (int rc = addFile(a)) return rc;
  }
  if (out.tool.any()) {
    if (!out.tool.find.empty() && out.tool.grab) return UsageError("--find and --grab cannot be used together");
    if (out.tool.grab && out.tool.out.empty()) return UsageError("--grab needs --out=FILE");
    if (out.action != Action::Job) return UsageError("--find and --grab cannot be used with --verify or --info");
    if (operands != 1) return UsageError("--find and --grab need the video FILE");
  } else if (out.tool.reverse || !out.tool.out.empty()) {
    return UsageError("--reverse and --out go with --find or --grab");
  }
  if (out.core.empty() && out.action == Action::Job) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (out.json && out.action == Action::Job) return UsageError("--json goes with --verify or --info");
  // The parallel packing is a way of writing compressed standard segments;
  // anywhere else it would change nothing, which the user should hear.
  if (out.parallelPack) {
    if (out.action != Action::Job) return UsageError("--pack=parallel goes with a split, not with --verify or --info");
    if (out.modeValue == "raw" || out.modeValue == "vid")
      return UsageError("--pack=parallel goes with the standard split (--mode=std)");
    if (!out.comp) return UsageError("--pack=parallel needs --comp: it packs compressed segments");
    if (tess::NamesIndexFile(out.file) || !IndexFileOfLaterSegment(out.file).empty())
      return UsageError("--pack=parallel goes with a split, not with a rebuild");
  }
  // Raw and video smart splits write no parity and no compression.
  if (out.modeValue == "raw" || out.modeValue == "vid") {
    const char* name = out.modeValue == "raw" ? "raw split" : "video smart split";
    if (out.raid) std::fprintf(stderr, "tessaline-cli: warning: --raid is ignored by the %s\n", name);
    if (out.comp) std::fprintf(stderr, "tessaline-cli: warning: --comp is ignored by the %s\n", name);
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
  tess::CFileOpThread worker(job, tess::DefaultRoutes());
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
    if (std::string index = IndexFileOfLaterSegment(pages.split.fileName); !index.empty()) {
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
  Arguments arguments;
  if (auto exitCode = ParseArguments(std::vector<std::string>(argv + 1, argv + argc), arguments)) return *exitCode;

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
