/*
 * Runs split and rebuild jobs one at a time on a thread of their own. JobThreadProc waits on the
 * start and abort events of the shared JobRecord, whose fields must be filled before startEvent is
 * set. A split first settles its source path and destination, then goes to the plain engine or,
 * after format detection, to one of the smart routes; a rebuild goes straight to its engine.
 * ApplyOutcome turns an engine's result into dialogs, success flags or the process end. An
 * attended job leads back to the wait, while an unattended one ends the worker and leaves its
 * flags for ShutdownExitCode.
 */
#include "app/core/worker.h"

#include <string>

#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "job/log.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr const char* kAlternateLocationTitle = "Select Alternate Location for the Tessaline File Segments";
constexpr const char* kAsfSegmentsNote =
    "The segments of this ASF or WMV file are written as AVI files and named with the extension .avi";
constexpr const char* kMpeg2Warning =
    "WARNING:\n\nThe Video File Smart Split option can only be used to split MPEG-1 and AVI format files.\n"
    "MPEG-2 format files can only be split using the Standard or Raw Split modes.\n";

// Folder names are joined to file names by plain concatenation, so "/out" becomes "/out/". An
// empty name stays empty, since a lone "/" would mean the root directory.
void EnsureTrailingSlash(std::string& dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
}

// A route that this build lacks ends the job with a message, never a crash.
void ReportMissingRoute(JobRecord& job, const std::string& what) {
  // No success flag is set here, so an unattended job that lacks its route counts as failed and
  // gives exit code 11.
  if (job.ui)
    job.ui->MessageBox("ERROR:\n\nThe " + what + " function is not available in this build.", Buttons::Ok, Icon::Error);
}

// Checks the destination and the free space before a split. False when the
// job is abandoned; sourcePath receives the file to split.
bool PrepareSplit(JobRecord& job, std::string& sourcePath) {
  FrontEnd& ui = *job.ui;
  sourcePath = job.inputFile;
  // The prefix matches in any case: "!log!/v/a.mpg" turns logging on and leaves "/v/a.mpg". It is
  // cut from sourcePath only, and this must come before the size and directory are taken from that
  // path.
  if (sourcePath.size() >= 5 && ToUpper(sourcePath.substr(0, 5)) == "!LOG!") {
    sourcePath.erase(0, 5);
    job.logEnabled = true;
  } else {
    job.logEnabled = false;
  }
  const int64_t sourceKB = BytesToKB(GetFileSize64(sourcePath).value);
  std::string outputDir = DirectoryPart(sourcePath);

  if (!job.destDir.empty()) {
    if (DirectoryExists(job.destDir)) {
      outputDir = job.destDir;
    } else {
      Answer a = ui.MessageBox(
          "ERROR:\n\nThe destination directory specified via the command line does not exist.\n\n" + job.destDir +
              "\n\nDo you want to choose an alternate location to store the file segments?   \n\n",
          Buttons::YesNo, Icon::Error);
      // Stays empty both after No and after a cancelled browser, so one else branch below serves
      // both.
      std::optional<std::string> folder;
      if (a == Answer::Yes) folder = ui.BrowseFolder(kAlternateLocationTitle);
      if (folder) {
        EnsureTrailingSlash(*folder);
        outputDir = job.destDir = *folder;
      } else {
        // No, or the browser was cancelled: the source's own directory.
        ui.MessageBox("WARNING:\n\nThe default destination directory will be used.  ", Buttons::Ok, Icon::Information);
        job.destDir.clear();
      }
    }
  }

  // An unattended job is not asked, nor one whose destination was settled above. Cancelling the
  // browser keeps the source's own directory.
  if (job.PromptUserForDestination.set() && !job.autoRun && job.destDir.empty()) {
    if (auto folder = ui.BrowseFolder("Select the Desired Location for the Tessaline File Segments")) {
      EnsureTrailingSlash(*folder);
      outputDir = job.destDir = *folder;
    }
  }

  // RAID adds room for one more segment, but only when the source fills more than one. A source of
  // 10000 KB in segments of 4000 KB needs 14000 KB; a source of 3000 KB fits in one segment and
  // needs just 3000.
  int64_t needed = sourceKB;
  if (!job.smartSplit && !job.rawMode && job.CreateRAIDSegments.set() &&
      static_cast<int64_t>(job.segmentSizeKB) < sourceKB)
    needed += job.segmentSizeKB;

  // Ends when the space suffices or the user answers No. Cancelling the browser leaves outputDir
  // as it was, so the same question comes again. A result of -1 is let through, as it would
  // otherwise compare as less than any need.
  for (;;) {
    int64_t free = GetFreeSpaceKB(outputDir);
    if (free == -1 || free >= needed) return true;
    Answer a = ui.MessageBox(
        "ERROR:\n\nThere is not enough free disk space within the following disk partition\nor directory path to "
        "hold the Tessaline file segments:\n\n" +
            outputDir + "\n\nDo you want to choose an alternate location to store the file segments?   \n\n",
        Buttons::YesNo, Icon::Error);
    if (a != Answer::Yes) {
      job.destDir.clear();
      return false;
    }
    if (auto folder = ui.BrowseFolder(kAlternateLocationTitle)) {
      EnsureTrailingSlash(*folder);
      outputDir = job.destDir = *folder;
    }
  }
}

void WriteSmartSplitLogHeader(const JobRecord& job, const std::string& sourcePath) {
  WriteLog("\n\n***********\nMain: Input filename:  " + sourcePath);
  WriteLog("Main: Tessaline Version:  " + job.versionText);
  WriteLog("Main: Alternate Output Path:  " + job.destDir);
  WriteLog("GeneralOptions: Prompt User For Destination [BOOL]", job.PromptUserForDestination.value);
  WriteLog("StdSplitOptions: Create RAID Segments [BOOL]", job.CreateRAIDSegments.value);
  WriteLog("StdSplitOptions: Compress Output Segments [BOOL]", job.CompressSegments.value);
  WriteLog("MPEGOptions: Use Default DShow Components [BOOL]", job.UseDefaultDshowOnPreview.value);
  WriteLog("MPEGOptions: Correct Invalid Audio Sync [BOOL]", job.CorrectInvalidAudioSync.value);
  WriteLog("MPEGOptions: Zero File Segment Clock Refs [BOOL]", job.ZeroSegmentClockReferences.value);
  WriteLog("DV-AVIOptions: Force Output to Type-1 Format [BOOL]", job.ForceToType1DVAVI_Format.value);
  WriteLog("DV-AVIOptions: Force Output to Type-2 Format [BOOL]", job.ForceToType2DVAVI_Format.value);
}

// Each return without ApplyOutcome leaves unattendedSuccess false, which JobThreadProc reads as a
// failed job when the run is unattended.
void RunSmartSplit(JobRecord& job, const Routes& routes, const std::string& sourcePath, ProcessExit& exit) {
  WriteSmartSplitLogHeader(job, sourcePath);
  if (!routes.querySourceFormat) {
    ReportMissingRoute(job, "Video File Smart Split");
    return;
  }
  // Keeps the user's own "!LOG!" choice, because logEnabled may be forced on a few lines below.
  job.logRequested = job.logEnabled;
  const SourceFormat code = routes.querySourceFormat(job, sourcePath);
  if (code == SourceFormat::kFatal)
    return ApplyOutcome(job, Outcome::Fatal(), exit);         // the detection has shown its message
  if (code != SourceFormat::kMpeg1Ps) job.logEnabled = true;  // every media-services route logs
  // The AVI route writes AVI whatever it reads: the names say so.
  job.smartSegmentExtension = code == SourceFormat::kAsf ? "avi" : "";
  if (code == SourceFormat::kAsf) {
    WriteLog(std::string("RunSmartSplit:  ") + kAsfSegmentsNote);
    job.ui->MessageBox(kAsfSegmentsNote, Buttons::Ok, Icon::Information);
  }
  switch (code) {
    case SourceFormat::kMpeg1Ps:
      if (job.editMode) {
        job.ui->MessageBox(
            "ERROR:\n\nThe /EDITTIME and /EDITFRAME command line options do not support MPEG-1 format "
            "files.",
            Buttons::Ok, Icon::Error);
        return;
      }
      if (!routes.mpegSmartSplit) return ReportMissingRoute(job, "MPEG-1 Smart Split");
      ApplyOutcome(job, routes.mpegSmartSplit(job, sourcePath), exit);
      return;
    case SourceFormat::kDvrMs:
      if (!routes.dvrmsSmartSplit) return ReportMissingRoute(job, "DVR-MS Smart Split");
      ApplyOutcome(job, routes.dvrmsSmartSplit(job, sourcePath), exit);
      return;
    case SourceFormat::kIsoMedia:
    case SourceFormat::kMatroska:
    case SourceFormat::kMpegTs:
      if (!routes.containerSmartSplit) return ReportMissingRoute(job, "Video File Smart Split");
      ApplyOutcome(job, routes.containerSmartSplit(job, sourcePath), exit);
      return;
    case SourceFormat::kMpeg2Ps:
      // A missing container route and one that answers notTaken both fall through to the warning;
      // any other outcome is final.
      if (routes.containerSmartSplit) {
        Outcome o = routes.containerSmartSplit(job, sourcePath);
        if (!o.notTaken) return ApplyOutcome(job, o, exit);
      }
      // The AVI route would write MPEG-2 into an AVI under the source's name.
      job.ui->MessageBox(kMpeg2Warning, Buttons::Ok, Icon::Warning);
      WriteLog(kMpeg2Warning);
      ApplyOutcome(job, Outcome::Of(OutcomeKind::Refused), exit);
      return;
    // Takes kAsf and kUnknown; kFatal has already returned above.
    default:
      if (!routes.aviSmartSplit) return ReportMissingRoute(job, "AVI Smart Split");
      ApplyOutcome(job, routes.aviSmartSplit(job, sourcePath), exit);
      return;
  }
}

// The successful end of an unattended job: default beep, the success
// recorded for the exit code, the front end told to shut down.
void FinishUnattendedJob(JobRecord& job) {
  // JobThreadProc tests this flag after the engine returns, so that a successful job is not shut
  // down a second time as a failure.
  job.unattendedSuccess = true;
  if (job.ui) {
    job.ui->Beep(BeepKind::Default);
    job.ui->ShutDown();
  }
}

// The results go into the job before FinishUnattendedJob tells the front end to shut down.
void FinishUnattendedSplit(JobRecord& job, int segmentsCreated, const std::string& firstSegmentName) {
  job.completedSegments = segmentsCreated;
  job.completedFirstSegment = firstSegmentName;
  FinishUnattendedJob(job);
}

}  // namespace

void JobThreadProc(JobRecord& job, const Routes& routes, ProcessExit& exit) {
  for (;;) {
    Event::WaitAny(job.abortEvent, job.startEvent);
    // Abort is tested first, so it wins when both events are set.
    if (job.abortEvent.IsSet()) {
      // Cancel while idle ends the program; an unattended job that never
      // ran did not succeed.
      if (job.autoRun) job.unattendedFailure = true;
      job.ui->ShutDown();
      return;
    }
    // Cleared for each job, so that an earlier result cannot decide this one's.
    job.unattendedSuccess = false;
    job.unattendedFailure = false;
    job.jobRunning = true;

    // A job whose names another job holds is refused (HoldSplitNames).
    if (!job.jobIsSplit) {
      if (!routes.rebuild)
        ReportMissingRoute(job, "Rebuild");
      else if (HoldRebuildNames(job))
        ApplyOutcome(job, routes.rebuild(job), exit);
    } else {
      std::string sourcePath;
      // The order matters: PrepareSplit fills sourcePath and may change destDir, so the names are
      // held only once both are settled.
      if (PrepareSplit(job, sourcePath) && HoldSplitNames(job, sourcePath)) {
        if (!job.smartSplit) {
          job.logRequested = job.logEnabled;
          if (routes.segmentSplit)
            ApplyOutcome(job, routes.segmentSplit(job, sourcePath), exit);
          else
            ReportMissingRoute(job, job.rawMode ? "Raw Mode Split" : "Standard Split");
        } else {
          RunSmartSplit(job, routes, sourcePath, exit);
        }
      }
    }
    // Reached after refused and abandoned jobs too, not just finished ones.
    ReleaseJobNames(job);

    // An abort meant for this job must not survive it: the next wait would take it for a cancel
    // while idle and end the program.
    if (job.abortEvent.IsSet()) job.abortEvent.ResetEvent();
    if (job.autoRun) {
      job.jobRunning = false;
      // ApplyOutcome shut down the front end when the job succeeded.
      if (!job.unattendedSuccess) {
        job.unattendedFailure = true;
        job.ui->ShutDown();
      }
      return;
    }
    // From here CancelRequested no longer asks "Abort Process?", so this comes before the buttons
    // are enabled again.
    job.jobRunning = false;
    // A destination holds for one job only; the next one starts from its source's directory.
    job.destDir.clear();
    job.ui->SetStartButtonsEnabled(true);
    job.ui->JobFinished();
    job.autoRun = false;
  }
}

// The job and exit are kept by reference and must outlive the thread; the routes are moved into
// the object.
CFileOpThread::CFileOpThread(JobRecord& job, Routes routes, ProcessExit& exit)
    : job_(job), routes_(std::move(routes)), exit_(exit) {}

CFileOpThread::~CFileOpThread() {
  if (thread_.joinable()) {
    // Never leave a waiting worker behind: ask it to end.
    job_.abortEvent.Set();
    thread_.join();
  }
}

void CFileOpThread::Start() {
  // Does nothing until Join has been called, even if the worker has already returned.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { JobThreadProc(job_, routes_, exit_); });
}

void CFileOpThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void ApplyOutcome(JobRecord& job, const Outcome& outcome, ProcessExit& exit) {
  FrontEnd& ui = *job.ui;
  // The engine has deleted its partial output by now: an older set it
  // would have replaced goes back, or goes for good after success.
  ResolveSetAside(job, outcome.done());
  // FatalExit does not return, so the set-aside files have to be resolved before it.
  if (outcome.kind == OutcomeKind::Fatal) exit.FatalExit(outcome.exitCode);
  if (!outcome.done()) return;
  switch (outcome.completion) {
    case Completion::Split:
      job.completedClip = outcome.clip;
      if (job.autoRun) {
        FinishUnattendedSplit(job, outcome.segmentsCreated, outcome.firstSegmentName);
      } else {
        ui.Beep(BeepKind::Default);
        ui.SplitComplete(outcome.segmentsCreated, outcome.firstSegmentName);
      }
      return;
    case Completion::Rebuild:
      if (job.autoRun) {
        FinishUnattendedJob(job);
      } else {
        ui.Beep(BeepKind::Default);
        ui.RebuildComplete(outcome.rebuiltFile);
      }
      return;
    case Completion::RebuildWithErrors:
      // Shown even unattended: the file differs from the source, so the
      // job did not succeed.
      ui.Beep(BeepKind::Information);
      // unattendedSuccess stays false, so an unattended run that ends here gives exit code 11.
      ui.RebuildCompleteWithErrors(outcome.rebuiltFile);
      return;
    case Completion::None:
      if (job.autoRun) FinishUnattendedJob(job);
      return;
  }
}

// Reads only the failure flag, so closing an attended program while idle gives 10, but cancelling
// an unattended job before it starts gives 11.
int ShutdownExitCode(const JobRecord& job) { return job.unattendedFailure ? 11 : 10; }

}  // namespace tess
