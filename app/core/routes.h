#pragma once
// The dispatch table: the engines the worker can hand a job to. A route
// that is empty in this build is reported to the user and ends the job.
// Every engine returns its outcome; the worker finishes the job from it.

#include <functional>
#include <string>

#include "job/outcome.h"

namespace tess {

struct JobRecord;

// What the source format detection finds, the smart split's dispatch key.
// Fatal is the detection's answer after a fatal failure (message shown): the
// worker ends the process.
enum class SourceFormat { Fatal = -1, SF_MPEG1_PS = 0, SF_MPEG2_PS = 1, SF_ASF = 2, SF_DVRMS = 3, SF_UNKNOWN = 4 };
inline constexpr SourceFormat kSourceFormatFatal = SourceFormat::Fatal;

struct Routes {
  // Standard or raw split (CSegmentSplitter) of sourcePath.
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> segmentSplit;
  // Rebuild of job.rebuildBasePath into job.rebuildOutputPath (CSegmentRebuilder).
  std::function<Outcome(JobRecord&)> rebuild;
  // 0 MPEG-1, 1 MPEG-2, 2 ASF, 3 DVR-MS, 4 anything else; -1 after a fatal
  // read failure (the function has shown its message; the process ends).
  std::function<SourceFormat(JobRecord&, const std::string& sourcePath)> querySourceFormat;
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> mpegSmartSplit;
  // AVI and other media: split, or edit when job.editMode.
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> aviSmartSplit;
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> dvrmsSmartSplit;
};

}  // namespace tess
