#pragma once
// The worker thread: waits for a job, prepares it, hands it to an engine and
// puts the window back to idle.

#include <string>
#include <thread>

#include "app/core/routes.h"

namespace tess {

struct JobRecord;

// The worker's body; returns when the worker ends (after posting UM_SHUTDOWN,
// or when an engine has ended an unattended job itself).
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

// The successful end of an unattended job, called by the engine: default
// beep, job.unattendedSuccess set, UM_SHUTDOWN posted. The engine then
// returns and the worker ends without posting again.
void FinishUnattendedJob(JobRecord& job);
// The same for a split, recording what the completion dialog would show.
void FinishUnattendedSplit(JobRecord& job, int segmentsCreated, const std::string& firstSegmentName);

// Finishes a job from the outcome its engine returned: the completion
// dialog (or the unattended end) for a success, the process end for a fatal
// error, nothing more for a refusal, failure or abort.
void ApplyOutcome(JobRecord& job, const Outcome& outcome);

// Exit code of the window program after UM_SHUTDOWN: 10 normally and after
// a successful unattended job, 11 after an unattended job that failed, was
// refused or was aborted.
int ShutdownExitCode(const JobRecord& job);

}  // namespace tess
