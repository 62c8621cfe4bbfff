#include "media/dv_steps.h"

#include "job/frontend.h"
#include "job/job_record.h"
#include "media/avi_smart_splitter.h"
#include "media/dv_audio_check.h"
#include "media/dv_avi.h"
#include "media/dv_render.h"
#include "media/media_probe.h"
#include "media/smart_render.h"

namespace tess {

int DvCodeSteps::ReadType(JobRecord& job, const std::string& path) const { return ReadDvAviType(*job.ui, path); }

// The demuxer reads a Type-1 file's rate from its frames; the check is
// between what the headers declare (the stream format, or DVINFO) and what
// the DV path delivers. The driver's audio type is kept as it was when the
// check cannot be made.
bool DvCodeSteps::ValidateAudio(JobRecord& job, const std::string& path, bool type1, int64_t start, int64_t stop,
                                MediaType& audio) const {
  MediaType checked = audio;
  if (const auto declared = DvAviDeclaredAudioType(path);
      declared && declared->formattype == FormatType::WaveFormatEx && audio.formattype == FormatType::WaveFormatEx) {
    checked.wfx.nSamplesPerSec = declared->wfx.nSamplesPerSec;
    checked.wfx.nAvgBytesPerSec = declared->wfx.nAvgBytesPerSec;
  }
  if (!ValidateDV_AudioSampleRate(job, path, type1, start, stop, checked)) return false;
  audio = checked;
  return true;
}

bool DvCodeSteps::RenderSegment(CAviSmartSplitter& splitter, const std::string& segmentName, SCompFmt0& video,
                                MediaType& audio, MediaInfo& info, int segmentNumber, double start, double stop,
                                bool edit) const {
  LogSourceCompressionParameters(splitter.job, segmentNumber, video, audio, info);
  DvRenderRequest r;
  r.sourcePath = splitter.sourcePath;
  r.segmentPath = segmentName;
  r.codecLine = splitter.codecLine;
  r.segmentNumber = segmentNumber;
  r.start = start;
  r.stop = stop;
  r.edit = edit;
  r.type1DvAvi = info.type1DvAvi;
  r.duration = info.duration;
  r.fileSizeKB = info.fileSizeKB;
  DvRenderStats stats;
  const bool ok = Render_DV_Segment(splitter.job, r, &stats);
  splitter.renderedFrames = stats.frames;
  splitter.damagedFrames += stats.damaged;
  if (ok) return true;
  splitter.aborted = splitter.job.AbortRequested();
  return false;
}

const DvAviSteps& DefaultDvAviSteps() {
  static const DvCodeSteps steps;
  return steps;
}

}  // namespace tess
