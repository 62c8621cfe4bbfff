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
// kUnknown is anything else (the AVI route takes it). kFatal is the
// detection's answer after a fatal failure (message shown): the worker ends
// the process. kIsoMedia (MP4/MOV), kMatroska (and WebM) and kMpegTs (and
// M2TS) go to the container route, which writes the source's own container.
enum class SourceFormat { kMpeg1Ps, kMpeg2Ps, kAsf, kDvrMs, kUnknown, kFatal, kIsoMedia, kMatroska, kMpegTs };

struct Routes {
  // Standard or raw split (CSegmentSplitter) of sourcePath.
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> segmentSplit;
  // Rebuild of job.rebuildBasePath into job.rebuildOutputPath (CSegmentRebuilder).
  std::function<Outcome(JobRecord&)> rebuild;
  std::function<SourceFormat(JobRecord&, const std::string& sourcePath)> querySourceFormat;
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> mpegSmartSplit;
  // AVI and other media: split, or edit when job.editMode.
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> aviSmartSplit;
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> dvrmsSmartSplit;
  // MP4/MOV, Matroska/WebM and transport streams, in their own container.
  std::function<Outcome(JobRecord&, const std::string& sourcePath)> containerSmartSplit;
};

}  // namespace tess
