/*
 * Talks to the person over the standard streams: messages, prompts and the progress bar go to
 * standard error, completion reports to standard output. out_mutex_ stays held for the whole of a
 * question, the wait for typed input included, so progress updates and interrupts only try the
 * lock and skip their output when it is taken. A question looks for an interrupt first, then reads
 * typed lines when interactive, and falls back to the policy when input ends. StartJob comes
 * before a job's progress and completion calls, because phase names, timing and the one-line
 * reports rest on what it stores.
 */
#include "app/cli/terminal_frontend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "app/core/command_line.h"
#include "container/segment_format.h"
#include "job/job_record.h"
#include "platform/duration_text.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/text_escape.h"

namespace tess::cli {
namespace {

// A few redraws a second keep the bar from costing throughput.
constexpr auto kBarInterval = std::chrono::milliseconds(150);

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  // Text of blanks alone has no first character to keep; without this return, substr would be
  // called with npos and throw.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int TerminalWidth() {
  winsize ws{};
  // The ioctl fails when standard error is no terminal, and a width of 20 or less (0 included) is
  // not believed; both cases give 80 columns.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

const char* Choices(Buttons b) {
  switch (b) {
    case Buttons::Ok: return "";
    case Buttons::OkCancel: return "[o]k / [c]ancel";
    case Buttons::YesNo: return "[y]es / [n]o";
    case Buttons::YesNoCancel: return "[y]es / [n]o / [c]ancel";
    case Buttons::RetryCancel: return "[r]etry / [c]ancel";
  }
  return "";
}

// The answer typed, if it is one of the buttons.
std::optional<Answer> ParseTyped(const std::string& typed, Buttons b) {
  std::string t = Lower(Trim(typed));
  // Each answer is accepted as its letter or its full word, and only if the box has that button:
  // "c" on a Yes/No box gives nothing, so MessageBox asks again.
  auto is = [&](const char* a, const char* full) { return t == a || t == full; };
  bool yes_no = b == Buttons::YesNo || b == Buttons::YesNoCancel;
  bool cancel = b == Buttons::OkCancel || b == Buttons::YesNoCancel || b == Buttons::RetryCancel;
  if (yes_no && is("y", "yes")) return Answer::Yes;
  if (yes_no && is("n", "no")) return Answer::No;
  if (cancel && is("c", "cancel")) return Answer::Cancel;
  if (b == Buttons::OkCancel && is("o", "ok")) return Answer::Ok;
  if (b == Buttons::RetryCancel && is("r", "retry")) return Answer::Retry;
  return std::nullopt;
}

// 1536 -> "1.5 KiB"; below 1 KiB in bytes.
std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
  }
  // The loop runs at least once because bytes is 1024 or more here, so u is a valid index
  // afterwards. It stops at TiB, and larger amounts show as a large TiB number.
  int u = -1;
  while (bytes >= 1024 && u < 3) {
    bytes /= 1024;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[u]);
  return buf;
}

// "(42%)" -> 0.42; the range when the line carries no percentage.
double ProgressFraction(const ProgressState& state) {
  const std::string& p = state.percentLine;
  double fraction = -1;
  // The shortest match is one digit, as in "(5%)", which is 4 characters. Parsing starts after the
  // bracket, and atof stops at the percent sign.
  if (p.size() >= 4 && p.front() == '(' && p.compare(p.size() - 2, 2, "%)") == 0)
    fraction = std::atof(p.c_str() + 1) / 100.0;
  if (fraction < 0) {
    // An empty or reversed range counts as 0, which avoids a division by zero. With a range of 100
    // to 300, position 150 gives 50 / 200 = 0.25.
    int64_t span = state.rangeHigh - state.rangeLow;
    fraction = span > 0 ? static_cast<double>(state.position - state.rangeLow) / static_cast<double>(span) : 0.0;
  }
  // The clamp to 0..1 is what lets ProgressChanged turn the fraction into a count of bar cells
  // without going negative or past the end.
  return fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
}

// True when the set whose index file is name carries a parity segment.
bool SetHasParity(const std::string& indexName) {
  File f = File::OpenRead(indexName);
  IndexHeader h;
  // A file that cannot be opened, is too short or has another format counts as having no parity,
  // so the report merely leaves parity out.
  if (!f.IsOpen() || f.Read(h.bytes, kIndexHeaderSize) != static_cast<int64_t>(kIndexHeaderSize)) return false;
  if (!h.HasCurrentFormat()) return false;
  return (h.Flags() & HF_RAID) != 0 && (h.Flags() & HF_NO_PARITY) == 0;
}

}  // namespace

std::string RenderMessage(const std::string& text, Icon icon, bool question) {
  std::string t = text;
  // The icon gives the first guess, a written "ERROR:" or "WARNING:" lead overrides it, and being
  // a question overrides both.
  const char* kind = icon == Icon::Error ? "error: " : icon == Icon::Warning ? "warning: " : "";
  if (t.rfind("ERROR:", 0) == 0) {
    t.erase(0, 6);
    kind = "error: ";
  } else if (t.rfind("WARNING:", 0) == 0) {
    t.erase(0, 8);
    kind = "warning: ";
  }
  if (question) kind = "question: ";
  std::string out;
  size_t begin = 0;
  // Rebuilds the text line by line: "a \t b\n\n  c" becomes "a b" and "c". The test is <= so that
  // empty text still makes one pass; after the last line begin is size + 1, which ends the loop.
  while (begin <= t.size()) {
    size_t end = t.find('\n', begin);
    if (end == std::string::npos) end = t.size();
    std::string line;
    for (size_t k = begin; k < end; ++k) {
      char c = t[k] == '\t' || t[k] == '\r' ? ' ' : t[k];
      // Skipping a space at the start of a line also removes the one left behind after "ERROR:"
      // was erased.
      if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
      line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    begin = end + 1;
  }
  return std::string("tessaline-cli: ") + kind + out;
}

TerminalFrontEnd::TerminalFrontEnd(AnswerMode mode, bool interactive, bool progressBar, bool verbose)
    : policy_(mode), interactive_(interactive), progress_bar_(progressBar), verbose_(verbose) {
  // Non-blocking, so that NoteInterrupt can never stall on a full pipe. If the pipe cannot be
  // made, both ends are -1 and ReadLine polls standard input alone.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

void TerminalFrontEnd::ClearBarLocked() {
  if (!bar_visible_) return;
  // Return to column one and erase to the end of the line. This works only while the bar fits on a
  // single terminal row, which ProgressChanged ensures by cutting it.
  std::fputs("\r\033[K", stderr);
  bar_visible_ = false;
}

// A message may carry a name read from a file; only its own line breaks
// reach the terminal.
void TerminalFrontEnd::PrintMessageLocked(const std::string& text, Icon icon, bool question) {
  ClearBarLocked();
  std::fputs(EscapeControlBytes(RenderMessage(text, icon, question), true).c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Reads byte by byte with poll, so that an interrupt can wake a question
// that waits for input; a blocked stream read could not be woken.
bool TerminalFrontEnd::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    // Checked on every turn, so an interrupt is also noticed without the pipe when poll or read
    // returns early with EINTR.
    if (interrupted_.load()) return false;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake byte is never read out of the pipe, so it stays readable and every later ReadLine
    // ends here or at the flag test as well. It is tested before standard input, so an interrupt
    // wins over typed text.
    if (wake_pipe_[0] >= 0 && fds[1].revents != 0) return false;
    char c = 0;
    // Reads the descriptor directly: a buffered stream could take several bytes at once, and poll
    // would not see those left in its buffer.
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A last line without a line break still counts as typed; only an end of input with nothing
    // before it is reported as false.
    if (got == 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

bool TerminalFrontEnd::AnsweredByInterruptLocked(const char* answer, bool afterPrompt) {
  if (!interrupted_.load()) return false;
  // After a prompt the cursor still stands behind it, so the note needs a line break first; before
  // a prompt it is already on a fresh line.
  std::fprintf(stderr, "%s(interrupted: %s)\n", afterPrompt ? "\n" : "", answer);
  std::fflush(stderr);
  return true;
}

Answer TerminalFrontEnd::MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) {
  // Held until the answer is known, so that no bar or other message is written into the middle of
  // the question.
  MutexLock lock(out_mutex_);
  PrintMessageLocked(text, icon, buttons != Buttons::Ok);
  if (buttons == Buttons::Ok) return Answer::Ok;
  // An interrupt taken earlier answers at once, without a prompt: No for a Yes/No box, Cancel for
  // Retry/Cancel.
  if (AnsweredByInterruptLocked(AnswerName(AnswerPolicy::Negative(buttons)), false))
    return AnswerPolicy::Negative(buttons);
  if (interactive_) {
    Answer fallback = AnswerPolicy::DefaultOf(buttons, def);
    for (;;) {
      std::fprintf(stderr, "%s (default %s): ", Choices(buttons), AnswerName(fallback));
      std::fflush(stderr);
      std::string line;
      if (!ReadLine(line)) break;  // end of input: the policy answers
      // An empty line takes the default shown in the prompt. Text that fits no button falls
      // through and the prompt is repeated.
      if (Trim(line).empty()) return fallback;
      if (auto a = ParseTyped(line, buttons)) return *a;
    }
    // ReadLine returns false both for an interrupt and for the end of input; only the interrupt
    // gives the negative answer here, the other case goes on to the policy.
    if (AnsweredByInterruptLocked(AnswerName(AnswerPolicy::Negative(buttons)), true))
      return AnswerPolicy::Negative(buttons);
    std::fputc('\n', stderr);
  }
  Answer a = policy_.Respond(text, buttons, def);
  std::fprintf(stderr, "(answered: %s)\n", AnswerName(a));
  std::fflush(stderr);
  return a;
}

bool TerminalFrontEnd::AskPathLocked(const std::string& title, const std::string& prompt, const char* what, bool folder,
                                     std::optional<std::string>& answer) {
  // Cleared first, because returning true with no answer is how a cancellation is told to the
  // caller.
  answer.reset();
  ClearBarLocked();
  if (interrupted_.load()) {
    std::fprintf(stderr, "%s\n(interrupted: cancelled)\n", title.c_str());
    return true;
  }
  if (interactive_) {
    std::fprintf(stderr, "%s\n%s", title.c_str(), prompt.c_str());
    std::fflush(stderr);
    std::string line;
    if (ReadLine(line)) {
      line = Trim(line);
      if (line.empty()) return true;
      // Trailing slashes are dropped from a folder, "/tmp//" becoming "/tmp", but the last
      // character is kept so that "/" stays the root.
      if (folder)
        while (line.size() > 1 && line.back() == '/') line.pop_back();
      answer = line;
      return true;
    }
    if (AnsweredByInterruptLocked("cancelled", true)) return true;
    std::fputc('\n', stderr);
  }
  std::fprintf(stderr, "%s\n(cancelled: no terminal to choose %s)\n", title.c_str(), what);
  std::fflush(stderr);
  return false;
}

std::optional<std::string> TerminalFrontEnd::BrowseFolder(const std::string& title) {
  MutexLock lock(out_mutex_);
  std::optional<std::string> answer;
  if (AskPathLocked(title, "Folder (empty to cancel): ", "a folder", true, answer)) return answer;
  return policy_.BrowseFolder();
}

std::optional<std::string> TerminalFrontEnd::ChooseSaveFile(const std::string& title, const std::string& initialPath) {
  MutexLock lock(out_mutex_);
  std::optional<std::string> answer;
  const std::string prompt = "File name (empty to cancel) [" + EscapeControlBytes(initialPath) + "]: ";
  if (AskPathLocked(title, prompt, "a file", false, answer)) return answer;
  return policy_.ChooseSaveFile();
}

// Takes out_mutex_ itself, so a method that already holds the lock must not call it.
void TerminalFrontEnd::PrintReport(const std::string& text) {
  MutexLock lock(out_mutex_);
  ClearBarLocked();
  // Standard error is flushed before the report is written, so the cleared bar and the report keep
  // their order when both streams go to the same terminal.
  std::fflush(stderr);
  std::fputs(EscapeControlBytes(text, true).c_str(), stdout);
  std::fflush(stdout);
  completion_shown_ = true;
}

void TerminalFrontEnd::StartJob(const JobRecord* job, const char* phase) {
  MutexLock lock(out_mutex_);
  // Only the pointer is kept, so the record must outlive the job's completion report, which reads
  // from it.
  job_ = job;
  base_phase_ = phase;
  // An empty phase name makes the next new range start with the base name, and -1 makes any
  // ordinary range count as new.
  phase_.clear();
  phase_done_ = false;
  phase_high_ = -1;
  job_start_ = std::chrono::steady_clock::now();
}

std::string TerminalFrontEnd::AmountAndRate(uint64_t bytes) const {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - job_start_).count();
  // The floor keeps the division below from reaching zero or giving absurd rates for instant jobs.
  // 10485760 bytes in 2 s give "10.0 MiB in 2.00 s (5.0 MiB/s)".
  if (seconds < 0.01) seconds = 0.01;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  return HumanBytes(static_cast<double>(bytes)) + " in " + buf + " (" +
         HumanBytes(static_cast<double>(bytes) / seconds) + "/s)";
}

// An edit reads no further than its clip: the report says what was
// written, not how much of the source there is.
std::string TerminalFrontEnd::ClipReport(const std::string& clipFile) const {
  std::string text = "clip";
  if (const std::optional<EditClip>& clip = job_->completedClip) {
    char span[96];
    std::snprintf(span, sizeof span, " from %.3f s to %.3f s", clip->start, clip->stop);
    text += span;
    // A negative frame count leaves the frames out of the report.
    if (clip->frames >= 0) text += ", " + std::to_string(clip->frames) + (clip->frames == 1 ? " frame" : " frames");
  }
  const int64_t size = GetFileSize64(clipFile).value;
  const double seconds =
      std::max(0.01, std::chrono::duration<double>(std::chrono::steady_clock::now() - job_start_).count());
  char took[32];
  std::snprintf(took, sizeof took, "%.2f s", seconds);
  return text + ", " + std::to_string(size > 0 ? size : 0) + " bytes (" +
         HumanBytes(static_cast<double>(size > 0 ? size : 0)) + ") in " + took + ", file " + clipFile;
}

void TerminalFrontEnd::SplitComplete(int segmentsCreated, const std::string& firstSegmentName) {
  // The one-line form takes its figures from the job record, so without a record the full report
  // is printed even when verbose is off.
  if (verbose_ || !job_) {
    PrintReport("FILE SPLIT COMPLETED SUCCESSFULLY\nSTATISTICS:\nSegments Created:  " +
                std::to_string(segmentsCreated) + "\nFilename of First Segment:  " + firstSegmentName + "\n");
    return;
  }
  std::string source = job_->inputFile;
  // The "!LOG!" mark, in any case, is cut off so that the rest can be shown and used as a path for
  // the size lookup below.
  if (source.size() >= 5 && ToUpper(source.substr(0, 5)) == "!LOG!") source.erase(0, 5);
  if (job_->editMode && job_->smartSplit) {
    PrintReport(source + ": " + ClipReport(firstSegmentName) + "\n");
    return;
  }
  const bool standard = !job_->rawMode && !job_->smartSplit;
  // The first segment is read as the index file, and only for a plain split into more than one
  // segment.
  const bool parity = standard && segmentsCreated > 1 && SetHasParity(firstSegmentName);
  // The parity segment is among those created: 5 segments with parity are reported as "4 segments
  // ... + parity".
  const int data = parity ? segmentsCreated - 1 : segmentsCreated;
  // Amount and rate are those of the source file, not of the segments written; a size that is not
  // positive is shown as 0.
  const int64_t size = GetFileSize64(source).value;
  PrintReport(source + ": " + std::to_string(data) + (data == 1 ? " segment" : " segments") + " of " +
              std::to_string(job_->segmentSizeKB) + " KB" + (parity ? " + parity" : "") + ", " +
              AmountAndRate(size > 0 ? static_cast<uint64_t>(size) : 0) + ", first " + firstSegmentName + "\n");
}

void TerminalFrontEnd::RebuildComplete(const std::string& rebuiltFile) {
  // As in SplitComplete, no job means the full text, since the start time is meaningful only after
  // StartJob.
  if (verbose_ || !job_) {
    PrintReport(
        "FILE REBUILD COMPLETED SUCCESSFULLY\nMD5 signature matches original file data\n"
        "Filename of Rebuilt File:  " +
        rebuiltFile + "\n");
    return;
  }
  const int64_t size = GetFileSize64(rebuiltFile).value;
  PrintReport(rebuiltFile + ": rebuilt, " + AmountAndRate(size > 0 ? static_cast<uint64_t>(size) : 0) +
              ", MD5 signature matches\n");
}

void TerminalFrontEnd::RebuildCompleteWithErrors(const std::string& rebuiltFile) {
  if (verbose_ || !job_) {
    PrintReport(
        "FILE REBUILD COMPLETED WITH ERRORS\nThe MD5 signature for the reconstructed file is incorrect!\n"
        "The file data may be corrupted.\nFilename of Rebuilt File:  " +
        rebuiltFile + "\n");
    return;
  }
  PrintReport(rebuiltFile + ": rebuilt with errors, the MD5 signature for the reconstructed file is incorrect\n");
}

SegmentChoice TerminalFrontEnd::SegmentError(const std::string& segmentName) {
  MutexLock lock(out_mutex_);
  PrintMessageLocked(
      "SEGMENT ERROR\nUnable to locate the following file segment:\n" + EscapeControlBytes(segmentName) +
          "\nSelect the appropriate option below:\n"
          "- If this file is on a removable disk it should be inserted now. Click RESCAN when ready to "
          "continue.\n"
          "- If this file is missing and you would like to attempt to rebuild it via the RAID data click "
          "REBUILD.\n"
          "- If you would like to abort the rebuild process click CANCEL.",
      Icon::Error, true);
  if (AnsweredByInterruptLocked("Cancel", false)) return SegmentChoice::Cancel;
  if (interactive_) {
    for (;;) {
      std::fputs("[r]escan / re[b]uild / [c]ancel: ", stderr);
      std::fflush(stderr);
      std::string line;
      if (!ReadLine(line)) break;
      std::string t = Lower(Trim(line));
      // There is no default here: an empty or unknown line repeats the prompt. Rebuild is typed as
      // "b" because "r" already means rescan.
      if (t == "r" || t == "rescan") return SegmentChoice::Rescan;
      if (t == "b" || t == "rebuild") return SegmentChoice::Rebuild;
      if (t == "c" || t == "cancel") return SegmentChoice::Cancel;
    }
    if (AnsweredByInterruptLocked("Cancel", true)) return SegmentChoice::Cancel;
    std::fputc('\n', stderr);
  }
  // Reached when input ended or the program is not interactive. The policy does not choose Rescan,
  // so the two names printed below are enough.
  SegmentChoice choice = policy_.SegmentError(segmentName);
  std::fprintf(stderr, "(answered: %s)\n", choice == SegmentChoice::Rebuild ? "Rebuild" : "Cancel");
  std::fflush(stderr);
  return choice;
}

PreviewResult TerminalFrontEnd::Preview(PreviewRequest& request) {
  // No preview window on a terminal: the planned split points stand.
  request.KeepPlannedPoints();
  return PreviewResult::Cancel;
}

void TerminalFrontEnd::Beep(BeepKind) {
  // Silent: a bell in a log or a pipe helps nobody.
}

void TerminalFrontEnd::ShutDown() {
  // The flag changes under the same mutex that WaitForShutdown holds while testing it, so the
  // wake-up cannot slip in between its test and its sleep.
  MutexLock lock(shutdown_mutex_);
  shutdown_ = true;
  shutdown_cv_.notify_all();
}

void TerminalFrontEnd::EditOptionInvalid() {
  // With Ok as the only button, MessageBox prints the text and returns without waiting for input.
  MessageBox(kEditParamInvalidText, Buttons::Ok, Icon::Warning, DefaultButton::First);
}

// No window: nothing to reset, show or hide.
void TerminalFrontEnd::JobFinished() {}
void TerminalFrontEnd::OpenHelp() {}
void TerminalFrontEnd::HideWindow() {}

void TerminalFrontEnd::SetStartButtonsEnabled(bool) {}

void TerminalFrontEnd::FatalExit(int code) {
  {
    // The inner block releases the lock before the process ends, because _Exit runs no
    // destructors.
    MutexLock lock(out_mutex_);
    ClearBarLocked();
  }
  // Flushed by hand, as _Exit need not write out what the streams still buffer.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void TerminalFrontEnd::WaitForShutdown() {
  MutexLock lock(shutdown_mutex_);
  // The predicate guards against spurious wake-ups and lets the call return at once if ShutDown
  // came first.
  shutdown_cv_.wait(lock.native(), [this]() REQUIRES(shutdown_mutex_) { return shutdown_; });
}

bool TerminalFrontEnd::CompletionShown() const {
  MutexLock lock(out_mutex_);
  return completion_shown_;
}

void TerminalFrontEnd::EndProgress() {
  MutexLock lock(out_mutex_);
  ClearBarLocked();
  std::fflush(stderr);
}

void TerminalFrontEnd::NoteInterrupt() {
  // The flag is set before the pipe is written, so a question woken by the byte finds it set and
  // takes its negative answer.
  interrupted_.store(true);
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(wake_pipe_[1], &c, 1);
    (void)ignored;
  }
  // A waiting question holds this lock, so blocking here could hang the caller. When the lock is
  // taken the notice is skipped, and the woken question prints its own "(interrupted: ...)" line.
  if (!out_mutex_.try_lock()) return;
  MutexLock lock(out_mutex_, std::adopt_lock);
  ClearBarLocked();
  std::fputs("tessaline-cli: interrupted, stopping the job (interrupt again to quit at once)\n", stderr);
  std::fflush(stderr);
}

void TerminalFrontEnd::ProgressChanged(const ProgressState& state) {
  if (!progress_bar_) return;
  auto now = std::chrono::steady_clock::now();
  if (!out_mutex_.try_lock()) return;  // a message or question is being written
  MutexLock lock(out_mutex_, std::adopt_lock);
  // The idle display (nothing named yet) is not drawn.
  if (state.statusLine.empty() && state.amountLine.empty()) return;
  const bool final = state.percentLine == "(100%)";

  // A new range starts a phase: after a split's data come its parity, and
  // a rebuild's range changes while a segment is recomputed from parity.
  if (state.rangeHigh != phase_high_) {
    // A split keeps its name until 100% was seen, and only then does a new range become "parity".
    // Other jobs alternate with each new range: "rebuild", "repair", "rebuild".
    if (phase_.empty()) {
      phase_ = base_phase_;
    } else if (base_phase_ == "split") {
      if (phase_done_) phase_ = "parity";
    } else {
      phase_ = phase_ == base_phase_ ? "repair" : base_phase_;
    }
    phase_high_ = state.rangeHigh;
    phase_start_ = now;
    // Rate and remaining time count from here, so a phase is not credited with work done before
    // it.
    phase_start_pos_ = state.position;
    phase_done_ = false;
  }
  if (final) phase_done_ = true;
  // Comes after the phase tracking, so a skipped redraw never loses a phase change or the 100%
  // mark. The final state is drawn whatever the interval.
  if (!final && now - last_bar_ < kBarInterval) return;
  last_bar_ = now;

  const double fraction = final ? 1.0 : ProgressFraction(state);
  constexpr int kBarCells = 20;
  // Rounded down: 0.42 gives 8.4, so 8 cells are filled and 12 are dots.
  const int filled = static_cast<int>(fraction * kBarCells);
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  std::string line = phase_ + " [" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kBarCells - filled), '.') + "] " + percent;
  // Positions count KB.
  const double seconds = std::chrono::duration<double>(now - phase_start_).count();
  const double doneKB = static_cast<double>(state.position - phase_start_pos_);
  // Waits for 0.3 s and some progress, which steadies the first figures and keeps the rate above
  // zero for the division below.
  if (seconds >= 0.3 && doneKB > 0) {
    // 2048 KB done in 2 s is 1024 KB/s, shown as "1.0 MiB/s"; with 3072 KB left, 3 s remain.
    const double kbPerSecond = doneKB / seconds;
    line += "  " + HumanBytes(kbPerSecond * 1024) + "/s";
    const double leftKB = static_cast<double>(state.rangeHigh - state.position);
    line += "  ETA " + (final ? std::string("0:00") : DurationText(leftKB / kbPerSecond));
  }
  // The file name comes last, so a narrow terminal cuts it before the bar and the figures.
  if (!state.statusLine.empty()) line += "  " + EscapeControlBytes(FileNamePart(state.statusLine));
  const int width = TerminalWidth();
  // One column stays free, at most 79 characters in 80 columns: a bar that wrapped could not be
  // erased by the single-line clear.
  if (static_cast<int>(line.size()) >= width) line.resize(static_cast<size_t>(width - 1));
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  bar_visible_ = true;
}

}  // namespace tess::cli
