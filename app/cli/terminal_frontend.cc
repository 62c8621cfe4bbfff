#include "app/cli/terminal_frontend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "app/core/command_line.h"
#include "platform/file_util.h"
#include "platform/text_escape.h"

namespace tess::cli {
namespace {

// A few redraws a second keep the bar from costing throughput.
constexpr auto kBarInterval = std::chrono::milliseconds(150);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

const char* Choices(Buttons b) {
  switch (b) {
    case Buttons::Ok:
      return "";
    case Buttons::OkCancel:
      return "[o]k / [c]ancel";
    case Buttons::YesNo:
      return "[y]es / [n]o";
    case Buttons::YesNoCancel:
      return "[y]es / [n]o / [c]ancel";
    case Buttons::RetryCancel:
      return "[r]etry / [c]ancel";
  }
  return "";
}

// The answer typed, if it is one of the buttons.
std::optional<Answer> ParseTyped(const std::string& typed, Buttons b) {
  std::string t = Lower(Trim(typed));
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

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(AnswerMode mode, bool interactive, bool progressBar)
    : policy_(mode), interactive_(interactive), progress_bar_(progressBar) {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

void TerminalFrontEnd::ClearBarLocked() {
  if (!bar_visible_) return;
  std::fputs("\r\033[K", stderr);
  bar_visible_ = false;
}

// A message may carry a name read from a file; only its own line breaks
// reach the terminal.
void TerminalFrontEnd::PrintMessageLocked(const std::string& text) {
  ClearBarLocked();
  std::fputs(EscapeControlBytes(text, true).c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Reads byte by byte with poll, so that an interrupt can wake a question
// that waits for input; a blocked stream read could not be woken.
bool TerminalFrontEnd::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (interrupted_.load()) return false;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wake_pipe_[0] >= 0 && fds[1].revents != 0) return false;
    char c = 0;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

bool TerminalFrontEnd::AnsweredByInterruptLocked(const char* answer, bool afterPrompt) {
  if (!interrupted_.load()) return false;
  std::fprintf(stderr, "%s(interrupted: %s)\n", afterPrompt ? "\n" : "", answer);
  std::fflush(stderr);
  return true;
}

Answer TerminalFrontEnd::MessageBox(const std::string& text, Buttons buttons, Icon, DefaultButton def) {
  MutexLock lock(out_mutex_);
  PrintMessageLocked(text);
  if (buttons == Buttons::Ok) return Answer::Ok;
  if (AnsweredByInterruptLocked(AnswerName(AnswerPolicy::Negative(buttons)), false))
    return AnswerPolicy::Negative(buttons);
  if (interactive_) {
    Answer fallback = AnswerPolicy::DefaultOf(buttons, def);
    for (;;) {
      std::fprintf(stderr, "%s (default %s): ", Choices(buttons), AnswerName(fallback));
      std::fflush(stderr);
      std::string line;
      if (!ReadLine(line)) break;  // end of input: the policy answers
      if (Trim(line).empty()) return fallback;
      if (auto a = ParseTyped(line, buttons)) return *a;
    }
    if (AnsweredByInterruptLocked(AnswerName(AnswerPolicy::Negative(buttons)), true))
      return AnswerPolicy::Negative(buttons);
    std::fputc('\n', stderr);
  }
  Answer a = policy_.Respond(text, buttons, def);
  std::fprintf(stderr, "(answered: %s)\n", AnswerName(a));
  std::fflush(stderr);
  return a;
}

std::optional<std::string> TerminalFrontEnd::BrowseFolder(const std::string& title) {
  MutexLock lock(out_mutex_);
  ClearBarLocked();
  if (interrupted_.load()) {
    std::fprintf(stderr, "%s\n(interrupted: cancelled)\n", title.c_str());
    return std::nullopt;
  }
  if (interactive_) {
    std::fprintf(stderr, "%s\nFolder (empty to cancel): ", title.c_str());
    std::fflush(stderr);
    std::string line;
    if (ReadLine(line)) {
      line = Trim(line);
      if (line.empty()) return std::nullopt;
      while (line.size() > 1 && line.back() == '/') line.pop_back();
      return line;
    }
    if (AnsweredByInterruptLocked("cancelled", true)) return std::nullopt;
    std::fputc('\n', stderr);
  }
  std::fprintf(stderr, "%s\n(cancelled: no terminal to choose a folder)\n", title.c_str());
  std::fflush(stderr);
  return policy_.BrowseFolder();
}

std::optional<std::string> TerminalFrontEnd::ChooseSaveFile(const std::string& title, const std::string& initialPath) {
  MutexLock lock(out_mutex_);
  ClearBarLocked();
  if (interrupted_.load()) {
    std::fprintf(stderr, "%s\n(interrupted: cancelled)\n", title.c_str());
    return std::nullopt;
  }
  if (interactive_) {
    std::fprintf(stderr, "%s\nFile name (empty to cancel) [%s]: ", title.c_str(),
                 EscapeControlBytes(initialPath).c_str());
    std::fflush(stderr);
    std::string line;
    if (ReadLine(line)) {
      line = Trim(line);
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (AnsweredByInterruptLocked("cancelled", true)) return std::nullopt;
    std::fputc('\n', stderr);
  }
  std::fprintf(stderr, "%s\n(cancelled: no terminal to choose a file)\n", title.c_str());
  std::fflush(stderr);
  return policy_.ChooseSaveFile();
}

void TerminalFrontEnd::PrintReport(const std::string& text) {
  MutexLock lock(out_mutex_);
  ClearBarLocked();
  std::fflush(stderr);
  std::fputs(EscapeControlBytes(text, true).c_str(), stdout);
  std::fflush(stdout);
  completion_shown_ = true;
}

void TerminalFrontEnd::SplitComplete(int segmentsCreated, const std::string& firstSegmentName) {
  PrintReport("FILE SPLIT COMPLETED SUCCESSFULLY\nSTATISTICS:\nSegments Created:  " + std::to_string(segmentsCreated) +
              "\nFilename of First Segment:  " + firstSegmentName + "\n");
}

void TerminalFrontEnd::RebuildComplete(const std::string& rebuiltFile) {
  PrintReport("FILE REBUILD COMPLETED SUCCESSFULLY\nMD5 signature matches original file data\n"
              "Filename of Rebuilt File:  " +
              rebuiltFile + "\n");
}

void TerminalFrontEnd::RebuildCompleteWithErrors(const std::string& rebuiltFile) {
  PrintReport("FILE REBUILD COMPLETED WITH ERRORS\nThe MD5 signature for the reconstructed file is incorrect!\n"
              "The file data may be corrupted.\nFilename of Rebuilt File:  " +
              rebuiltFile + "\n");
}

int TerminalFrontEnd::SegmentError(const std::string& segmentName) {
  MutexLock lock(out_mutex_);
  PrintMessageLocked("SEGMENT ERROR\nUnable to locate the following file segment:\n" +
                     EscapeControlBytes(segmentName) +
                     "\nSelect the appropriate option below:\n"
                     "- If this file is on a removable disk it should be inserted now. Click RESCAN when ready to "
                     "continue.\n"
                     "- If this file is missing and you would like to attempt to rebuild it via the RAID data click "
                     "REBUILD.\n"
                     "- If you would like to abort the rebuild process click CANCEL.");
  if (AnsweredByInterruptLocked("Cancel", false)) return SEGERR_CANCEL;
  if (interactive_) {
    for (;;) {
      std::fputs("[r]escan / re[b]uild / [c]ancel: ", stderr);
      std::fflush(stderr);
      std::string line;
      if (!ReadLine(line)) break;
      std::string t = Lower(Trim(line));
      if (t == "r" || t == "rescan") return SEGERR_RESCAN;
      if (t == "b" || t == "rebuild") return SEGERR_REBUILD;
      if (t == "c" || t == "cancel") return SEGERR_CANCEL;
    }
    if (AnsweredByInterruptLocked("Cancel", true)) return SEGERR_CANCEL;
    std::fputc('\n', stderr);
  }
  int choice = policy_.SegmentError(segmentName);
  std::fprintf(stderr, "(answered: %s)\n", choice == SEGERR_REBUILD ? "Rebuild" : "Cancel");
  std::fflush(stderr);
  return choice;
}

PreviewResult TerminalFrontEnd::Preview(PreviewRequest& request) {
  // No preview window on a terminal: the planned split points stand.
  request.chosenEndOffset = request.plannedEndOffset;
  request.chosenStart = request.startTime;
  request.chosenStop = request.stopTime;
  return PreviewResult::Cancel;
}

void TerminalFrontEnd::Beep(BeepKind) {
  // Silent: a bell in a log or a pipe helps nobody.
}

void TerminalFrontEnd::Post(WindowMessage message) {
  switch (message) {
    case WindowMessage::UM_SHUTDOWN: {
      MutexLock lock(shutdown_mutex_);
      shutdown_ = true;
      shutdown_cv_.notify_all();
      break;
    }
    case WindowMessage::UM_EDIT_PARAM_INVALID:
      MessageBox(kEditParamInvalidText, Buttons::Ok, Icon::Error, DefaultButton::First);
      break;
    case WindowMessage::UM_OPEN_HELP:
    case WindowMessage::UM_JOB_DONE:
    case WindowMessage::UM_HIDE_WINDOW:
      break;
  }
}

void TerminalFrontEnd::SetStartButtonsEnabled(bool) {}

void TerminalFrontEnd::FatalExit(int code) {
  {
    MutexLock lock(out_mutex_);
    ClearBarLocked();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void TerminalFrontEnd::WaitForShutdown() {
  MutexLock lock(shutdown_mutex_);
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
  interrupted_.store(true);
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(wake_pipe_[1], &c, 1);
    (void)ignored;
  }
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
  bool final = state.percentLine == "(100%)";
  if (!final && now - last_bar_ < kBarInterval) return;
  last_bar_ = now;

  int width = TerminalWidth();
  int64_t span = state.rangeHigh - state.rangeLow;
  double fraction = span > 0 ? static_cast<double>(state.position - state.rangeLow) / static_cast<double>(span) : 0.0;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  constexpr int kBarCells = 24;
  int filled = static_cast<int>(fraction * kBarCells);
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kBarCells - filled), '.') + "] " + state.percentLine + "  " +
                     state.amountLine;
  if (!state.statusLine.empty()) line += "  " + EscapeControlBytes(FileNamePart(state.statusLine));
  if (static_cast<int>(line.size()) >= width) line.resize(static_cast<size_t>(width - 1));
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  bar_visible_ = true;
}

}  // namespace tess::cli
