#pragma once
// FFmpeg's log through the program's own. The libraries report from any
// thread; one callback, installed once, sends each line at information
// level or above to the diagnostic log while a job logs, and shows a job's
// first error-level line on standard error (warnings and notes never reach
// the terminal). While a segment is rendered, error-level lines go to the
// render's error state (media/render_errors.h) instead of the terminal.

namespace tess {

// Installs the callback (done when the media code is loaded); later calls
// do nothing.
void InstallLibraryLog();

// One job: while alive, the library's lines go to the diagnostic log when
// logging, and the job's first error-level line may reach the terminal.
class ScopedLibraryLog {
 public:
  explicit ScopedLibraryLog(bool logging);
  ~ScopedLibraryLog();
  ScopedLibraryLog(const ScopedLibraryLog&) = delete;
  ScopedLibraryLog& operator=(const ScopedLibraryLog&) = delete;

 private:
  bool logging_;
};

// While a render runs (ScopedRenderErrorLog), error-level lines are
// recorded as render errors.
void BeginRenderErrorCapture();
void EndRenderErrorCapture();

}  // namespace tess
