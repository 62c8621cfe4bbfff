/*
 * Holds the progress display state and announces every change to it. The setters pass a lambda to
 * UpdateProgress, which edits the shared state under its mutex and hands a snapshot to
 * ProgressChanged. The two KB helpers read the whole state, alter three fields and write it back,
 * so a single notification covers them.
 */
#include "job/frontend.h"

#include <cstdio>

namespace tess {

template <typename Change>
void FrontEnd::UpdateProgress(Change&& change) {
  ProgressState copy;
  {
    MutexLock lock(progress_mutex_);
    change(progress_);
    // The snapshot stays consistent even if another thread changes progress_ before
    // ProgressChanged reads it.
    copy = progress_;
  }
  ProgressChanged(copy);
}

void FrontEnd::SetProgressRange(int64_t low, int64_t high) {
  UpdateProgress([&](ProgressState& p) {
    p.rangeLow = low;
    p.rangeHigh = high;
  });
}

void FrontEnd::SetProgressPos(int64_t position) {
  UpdateProgress([&](ProgressState& p) { p.position = position; });
}

void FrontEnd::SetStatusLine(const std::string& text) {
  UpdateProgress([&](ProgressState& p) { p.statusLine = text; });
}

void FrontEnd::SetAmountLine(const std::string& text) {
  UpdateProgress([&](ProgressState& p) { p.amountLine = text; });
}

void FrontEnd::SetPercentLine(const std::string& text) {
  UpdateProgress([&](ProgressState& p) { p.percentLine = text; });
}

ProgressState FrontEnd::GetProgress() const {
  MutexLock lock(progress_mutex_);
  return progress_;
}

void FrontEnd::RestoreProgress(const ProgressState& state) {
  UpdateProgress([&](ProgressState& p) { p = state; });
}

void FrontEnd::ResetProgress() { RestoreProgress(ProgressState()); }

void ShowProgressKB(FrontEnd& ui, int64_t doneKB, int64_t totalKB) {
  char amount[64];
  char percent[32];
  std::snprintf(amount, sizeof amount, "%d  of  %d KB", static_cast<int>(doneKB), static_cast<int>(totalKB));
  // A source under 1 KB has a total of 0: show 0 % until the final display.
  int pct = totalKB > 0 ? static_cast<int>(static_cast<double>(doneKB) / static_cast<double>(totalKB) * 100.0) : 0;
  // The cast cut off the fraction: 1999 of 2000 KB is 99.95 and shows (99%).
  std::snprintf(percent, sizeof percent, "(%d%%)", pct);
  // Reading and restoring lock separately, so a change made in between is overwritten: progress
  // needs a single writer.
  ProgressState s = ui.GetProgress();
  s.position = doneKB;
  s.amountLine = amount;
  s.percentLine = percent;
  ui.RestoreProgress(s);
}

void ShowProgressDone(FrontEnd& ui, int64_t totalKB) {
  char amount[64];
  std::snprintf(amount, sizeof amount, "%d  of  %d KB", static_cast<int>(totalKB), static_cast<int>(totalKB));
  ProgressState s = ui.GetProgress();
  s.position = totalKB;
  s.amountLine = amount;
  // Fixed text, because a total of 0 would give 0 % by ShowProgressKB's formula.
  s.percentLine = "(100%)";
  ui.RestoreProgress(s);
}

}  // namespace tess
