/*
 * Stands in for the user: each dialog call is recorded and then answered from the front of its
 * script queue, or with a default once the queue is empty. Calls may come from another thread than
 * the test's, so one mutex guards the records. It is not recursive, so methods let Record take and
 * release it before they lock it for the script, and callbacks run with it released. The queues
 * are public and only the accesses here are locked, so fill them before the calls begin.
 */
#include "tests/support/scripted_frontend.h"

#include <sstream>

namespace tess::testing {

// Turns the default button into an index from 0 and looks up that button's answer. YesNoCancel
// with Second gives No. In a box of two buttons, whatever is not First means the second one, so
// YesNo with the third gives No too.
Answer DefaultAnswer(Buttons buttons, DefaultButton def) {
  int i = def == DefaultButton::First ? 0 : def == DefaultButton::Second ? 1 : 2;
  switch (buttons) {
    case Buttons::Ok: return Answer::Ok;
    case Buttons::OkCancel: return i == 0 ? Answer::Ok : Answer::Cancel;
    case Buttons::YesNo: return i == 0 ? Answer::Yes : Answer::No;
    case Buttons::YesNoCancel: return i == 0 ? Answer::Yes : i == 1 ? Answer::No : Answer::Cancel;
    case Buttons::RetryCancel: return i == 0 ? Answer::Retry : Answer::Cancel;
  }
  // Reached only by a value outside the enumerators.
  return Answer::Ok;
}

void ScriptedFrontEnd::Record(Shown s) {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.push_back(std::move(s));
}

Answer ScriptedFrontEnd::MessageBox(const std::string& text, Buttons buttons, Icon icon, DefaultButton def) {
  Record({"MessageBox", text, buttons, icon, def, 0});
  // The box is already recorded and the mutex free, so the callback can find this text in
  // messages() and may still add an answer for this very box.
  if (onMessage) onMessage(text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (buttons == Buttons::Ok) {
    // An OK box has one answer; a scripted answer is not consumed by it.
    return Answer::Ok;
  }
  // A scripted answer is returned as it is, without a check that the box has such a button.
  if (answers.empty()) return DefaultAnswer(buttons, def);
  Answer a = answers.front();
  answers.pop_front();
  return a;
}

std::optional<std::string> ScriptedFrontEnd::BrowseFolder(const std::string& title) {
  Record({"BrowseFolder", title});
  std::lock_guard<std::mutex> lock(mutex_);
  // A scripted nullopt cancels one call and is used up, so a later entry can still answer the next
  // call.
  if (folders.empty()) return std::nullopt;
  auto f = folders.front();
  folders.pop_front();
  return f;
}

std::optional<std::string> ScriptedFrontEnd::ChooseSaveFile(const std::string& title, const std::string& initialPath) {
  // Both fields go into one text: title "Save" and path "/tmp/a" are recorded as "Save|/tmp/a".
  Record({"ChooseSaveFile", title + "|" + initialPath});
  std::lock_guard<std::mutex> lock(mutex_);
  if (saveFiles.empty()) return std::nullopt;
  auto f = saveFiles.front();
  saveFiles.pop_front();
  return f;
}

void ScriptedFrontEnd::SplitComplete(int segmentsCreated, const std::string& firstSegmentName) {
  // The middle values only fill the places before count.
  Record({"SplitComplete", firstSegmentName, Buttons::Ok, Icon::None, DefaultButton::First, segmentsCreated});
}

void ScriptedFrontEnd::RebuildComplete(const std::string& rebuiltFile) { Record({"RebuildComplete", rebuiltFile}); }

void ScriptedFrontEnd::RebuildCompleteWithErrors(const std::string& rebuiltFile) {
  Record({"RebuildCompleteWithErrors", rebuiltFile});
}

SegmentChoice ScriptedFrontEnd::SegmentError(const std::string& segmentName) {
  Record({"SegmentError", segmentName});
  std::lock_guard<std::mutex> lock(mutex_);
  if (segmentErrors.empty()) return SegmentChoice::Cancel;
  SegmentChoice c = segmentErrors.front();
  segmentErrors.pop_front();
  return c;
}

PreviewResult ScriptedFrontEnd::Preview(PreviewRequest& request) {
  // For a preview, count holds the segment index.
  Record({"Preview", request.sourcePath, Buttons::Ok, Icon::None, DefaultButton::First, request.segmentIndex});
  // Comes before previewer, so changes the script makes to the request are made after it.
  request.KeepPlannedPoints();
  if (previewer) return previewer(request);
  return PreviewResult::Cancel;
}

void ScriptedFrontEnd::Beep(BeepKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  beeps_.push_back(kind);
}

void ScriptedFrontEnd::Record(WindowEvent e) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(e);
  // Wakes all waiters, since each may be waiting for different events.
  events_cv_.notify_all();
}

bool ScriptedFrontEnd::WaitForEvent(std::initializer_list<WindowEvent> any, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches the whole history, so an event that came before the call counts at once. Events are
  // not used up: a second wait for the same one returns true immediately.
  return events_cv_.wait_for(lock, timeout, [&] {
    for (WindowEvent p : events_)
      for (WindowEvent m : any)
        if (p == m) return true;
    return false;
  });
}

void ScriptedFrontEnd::SetStartButtonsEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  buttons_enabled_ = enabled;
}

// Throwing keeps the promise not to return while the test goes on.
void ScriptedFrontEnd::FatalExit(int code) { throw FatalExitCalled(code); }

void ScriptedFrontEnd::ProgressChanged(const ProgressState& state) {
  {
    // The inner block frees the mutex before onProgress, which could otherwise deadlock by calling
    // progressHistory().
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(state);
  }
  if (onProgress) onProgress(state);
}

std::vector<Shown> ScriptedFrontEnd::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

std::vector<std::string> ScriptedFrontEnd::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : shown_)
    if (s.kind == "MessageBox") out.push_back(s.text);
  return out;
}

std::vector<WindowEvent> ScriptedFrontEnd::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<BeepKind> ScriptedFrontEnd::beeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beeps_;
}

std::vector<ProgressState> ScriptedFrontEnd::progressHistory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

bool ScriptedFrontEnd::startButtonsEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buttons_enabled_;
}

bool ScriptedFrontEnd::ShowedMessage(const std::string& text) const {
  // messages() locks and returns a copy, so this method must not hold the mutex itself.
  for (const auto& m : messages())
    if (m == text) return true;
  return false;
}

std::string ScriptedFrontEnd::Dump() const {
  std::ostringstream out;
  // As in ShowedMessage, the lock is taken inside shown() only.
  for (const auto& s : shown()) out << "[" << s.kind << "] " << s.text << "\n";
  return out.str();
}

}  // namespace tess::testing
