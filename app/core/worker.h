#pragma once
// The worker thread: waits for a job, prepares it, hands it to an engine and
// puts the window back to idle.

#include <string>
#include <thread>

#include "app/core/process_exit.h"
#include "app/core/routes.h"

namespace tess {

struct JobRecord;

// The worker's body; returns when the worker ends (after telling the front
// end to shut down). exit ends the process after a fatal error.
void JobThreadProc(JobRecord& job, const Routes& routes, ProcessExit& exit);

// The worker thread object; Join waits without time-out.
class CFileOpThread {
 public:
  CFileOpThread(JobRecord& job, Routes routes, ProcessExit& exit);
  ~CFileOpThread();
  void Start();
  void Join();

 private:
  JobRecord& job_;
  Routes routes_;
  ProcessExit& exit_;
  std::thread thread_;
};

// Finishes a job from the outcome its engine returned: the completion
// dialog (or the unattended end) for a success, the process end for a fatal
// error (through exit), nothing more for a refusal, failure or abort. The
// one place that ends the process.
void ApplyOutcome(JobRecord& job, const Outcome& outcome, ProcessExit& exit);

// Exit code of the window program after FrontEnd::ShutDown: 10 normally and after
// a successful unattended job, 11 after an unattended job that failed, was
// refused or was aborted.
int ShutdownExitCode(const JobRecord& job);

}  // namespace tess
