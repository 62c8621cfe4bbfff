#pragma once
// The AVI smart split and edit drivers: plan each segment as a time range
// of the source and have the smart render write it.

#include <cstdint>
#include <optional>
#include <string>

#include "job/outcome.h"
#include "media/avi_size_plan.h"
#include "media/codec_lookup.h"
#include "media/media_types.h"

namespace tess {

struct JobRecord;
class DvAviSteps;

class CAviSmartSplitter {
 public:
  // A DV source's type, audio check and render go through dv.
  CAviSmartSplitter(JobRecord& job, std::string sourcePath, const DvAviSteps& dv);
  virtual ~CAviSmartSplitter();
  CAviSmartSplitter(const CAviSmartSplitter&) = delete;
  CAviSmartSplitter& operator=(const CAviSmartSplitter&) = delete;

  Outcome SmartSplitAVIFile();
  Outcome SmartEditAVIFile(double clipStart, double clipStop);

  JobRecord& job;
  std::string sourcePath;
  bool failed = false;
  int segmentNumber = 0;
  std::string codecLine;
  AudioRecompression audioChoice;
  bool aborted = false;         // the failure was the user's abort
  int64_t renderedFrames = -1;  // video frames of the last segment, -1 when not counted
  int64_t damagedFrames = 0;    // source frames left out as damaged, over the job
  bool fatal = false;           // the analysis ended the job for good
  const DvAviSteps& dv;

 private:
  bool RenderSegment(const std::string& name, SCompFmt0& video, MediaType& audio, MediaInfo& info, double start,
                     double stop, bool edit);
  bool PrepareFirstSegment(const std::string& name);
  bool BeginSegment(const MediaInfo& info, double& start, double& stop, std::string& name, Outcome& end);
  Outcome RenderFailed();
  std::optional<Outcome> SplitByTime(SCompFmt0& video, MediaType& audio, MediaInfo& info, int64_t segmentBytes,
                                     double span, bool exact);
  std::optional<Outcome> SplitByFrames(SCompFmt0& video, MediaType& audio, MediaInfo& info, int64_t segmentBytes,
                                       const ExactSizePlan& plan);
  std::optional<ExactSizePlan> FramePlan(const MediaInfo& info) const;
  void WarnDamagedFrames();
  bool Analyse(SCompFmt0& video, MediaType& audio, MediaInfo& info);
  Outcome AnalysisFailed() const;
  void LogMediaFlags(const std::string& prefix, const MediaInfo& info);
  void WrapUpLog();
};

// The AVI route of the media module, with the DV code's own steps, or
// with dv.
Outcome RunAviSmartSplitJob(JobRecord& job, const std::string& sourcePath);
Outcome RunAviSmartSplitJob(JobRecord& job, const std::string& sourcePath, const DvAviSteps& dv);

}  // namespace tess
