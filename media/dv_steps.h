#pragma once
// The DV-AVI steps of the AVI smart split: the type read, the audio check
// and the segment render. The analysis and the driver are handed them, so
// a test can pass its own.

#include <cstdint>
#include <string>

#include "media/media_types.h"

namespace tess {

struct JobRecord;
class CAviSmartSplitter;

class DvAviSteps {
 public:
  virtual ~DvAviSteps() = default;
  // 1 Type-1, 2 Type-2, -1 neither or unreadable, kDvAviTypeFatal when the
  // job must end.
  virtual int ReadType(JobRecord& job, const std::string& path) const = 0;
  // Checks the audio rate the DV path really delivers; may correct audio.
  virtual bool ValidateAudio(JobRecord& job, const std::string& path, bool type1, int64_t start, int64_t stop,
                             MediaType& audio) const = 0;
  // Writes one segment of a DV source; false after a message, or on an
  // abort (splitter.aborted is then set).
  virtual bool RenderSegment(CAviSmartSplitter& splitter, const std::string& segmentName, SCompFmt0& video,
                             MediaType& audio, MediaInfo& info, int segmentNumber, double start, double stop,
                             bool edit) const = 0;
};

// The DV code's own steps (DV-AVI headers, the DV audio check, the DV
// segment render). A test may derive from it to replace one step.
class DvCodeSteps : public DvAviSteps {
 public:
  int ReadType(JobRecord& job, const std::string& path) const override;
  bool ValidateAudio(JobRecord& job, const std::string& path, bool type1, int64_t start, int64_t stop,
                     MediaType& audio) const override;
  bool RenderSegment(CAviSmartSplitter& splitter, const std::string& segmentName, SCompFmt0& video, MediaType& audio,
                     MediaInfo& info, int segmentNumber, double start, double stop, bool edit) const override;
};

// The steps the media module runs with.
const DvAviSteps& DefaultDvAviSteps();

}  // namespace tess
