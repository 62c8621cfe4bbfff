#pragma once
// The worker thread: waits for a job, prepares it, hands it to an engine and
// puts the window back to idle.

#include <string>
#include <thread>

#include "app/core/routes.h"

namespace tess {

struct JobRecord;

// The worker's body; returns when the worker ends (after telling the front
// end to shut down).
void JobThreadProc(JobRecord& job, const Routes& routes);

// The worker thread object; Join waits without time-out.
class CFileOpThread {
 public:
  CFileOpThread(JobRecord& job, Routes routes);
  ~CFileOpThread();
  void Start();
  void Join();

 private:
  JobRecord& job_;
  Routes routes_;
  std::thread thread_;
};

// Finishes a job from the outcome its engine returned: the completion
// dialog (or the unattended end) for a success, the process end for a fatal
// error, nothing more for a refusal, failure or abort. The one place that
// calls FrontEnd::FatalExit.
void ApplyOutcome(JobRecord& job, const Outcome& outcome);

// Exit code of the window program after FrontEnd::ShutDown: 10 normally and after
// a successful unattended job, 11 after an unattended job that failed, was
// refused or was aborted.
int ShutdownExitCode(const JobRecord& job);

}  // namespace tess
