#pragma once
// The AVI smart split and edit drivers: plan each segment as a time range
// of the source and have the smart render write it.

#include <cstdint>
#include <string>

#include "job/outcome.h"
#include "media/codec_lookup.h"
#include "media/media_types.h"

namespace tess {

struct JobRecord;
class CAviSmartSplitter;

// The DV-AVI render, filled in by the DV code (dv_hooks.cc); while it is
// empty, DV sources go through the ordinary smart render.
using DvSegmentRenderer = bool (*)(CAviSmartSplitter& splitter, const std::string& segmentName, SCompFmt0& video,
                                   MediaType& audio, MediaInfo& info, int segmentNumber, double start, double stop,
                                   bool edit);
DvSegmentRenderer& RenderDvSegmentHook();

class CAviSmartSplitter {
 public:
  CAviSmartSplitter(JobRecord& job, std::string sourcePath);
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
  bool aborted = false;  // the failure was the user's abort
  bool fatal = false;    // the analysis ended the job for good

 private:
  bool RenderSegment(const std::string& name, SCompFmt0& video, MediaType& audio, MediaInfo& info, double start,
                     double stop, bool edit);
  bool PrepareFirstSegment(const std::string& name);
  bool Analyse(SCompFmt0& video, MediaType& audio, MediaInfo& info);
  Outcome AnalysisFailed() const;
  void LogMediaFlags(const std::string& prefix, const MediaInfo& info);
  void WrapUpLog();
};

// The AVI route of the media module.
Outcome RunAviSmartSplitJob(JobRecord& job, const std::string& sourcePath);

}  // namespace tess
