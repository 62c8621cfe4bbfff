#include "job/frontend.h"

#include <cstdio>

namespace tess {

void FrontEnd::SetProgressRange(int64_t low, int64_t high) {
  ProgressState copy;
  {
    MutexLock lock(progress_mutex_);
    progress_.rangeLow = low;
    progress_.rangeHigh = high;
    copy = progress_;
  }
  ProgressChanged(copy);
}

void FrontEnd::SetProgressPos(int64_t position) {
  ProgressState copy;
  {
    MutexLock lock(progress_mutex_);
    progress_.position = position;
    copy = progress_;
  }
  ProgressChanged(copy);
}

void FrontEnd::SetStatusLine(const std::string& text) {
  ProgressState copy;
  {
    MutexLock lock(progress_mutex_);
    progress_.statusLine = text;
    copy = progress_;
  }
  ProgressChanged(copy);
}

void FrontEnd::SetAmountLine(const std::string& text) {
  ProgressState copy;
  {
    MutexLock lock(progress_mutex_);
    progress_.amountLine = text;
    copy = progress_;
  }
  ProgressChanged(copy);
}

void FrontEnd::SetPercentLine(const std::string& text) {
  ProgressState copy;
  {
    MutexLock lock(progress_mutex_);
    progress_.percentLine = text;
    copy = progress_;
  }
  ProgressChanged(copy);
}

ProgressState FrontEnd::GetProgress() const {
  MutexLock lock(progress_mutex_);
  return progress_;
}

void FrontEnd::RestoreProgress(const ProgressState& state) {
  {
    MutexLock lock(progress_mutex_);
    progress_ = state;
  }
  ProgressChanged(state);
}

void FrontEnd::ResetProgress() { RestoreProgress(ProgressState()); }

void ShowProgressKB(FrontEnd& ui, int64_t doneKB, int64_t totalKB) {
  char amount[64];
  char percent[32];
  std::snprintf(amount, sizeof amount, "%d  of  %d KB", static_cast<int>(doneKB), static_cast<int>(totalKB));
  // A source under 1 KB has a total of 0: show 0 % until the final display.
  int pct = totalKB > 0 ? static_cast<int>(static_cast<double>(doneKB) / static_cast<double>(totalKB) * 100.0) : 0;
  std::snprintf(percent, sizeof percent, "(%d%%)", pct);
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
  s.percentLine = "(100%)";
  ui.RestoreProgress(s);
}

}  // namespace tess
