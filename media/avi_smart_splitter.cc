#include "media/avi_smart_splitter.h"

#include <cmath>
#include <cstdio>

#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "job/log.h"
#include "media/av_common.h"
#include "media/dv_steps.h"
#include "media/media_probe.h"
#include "media/smart_render.h"
#include "media_core/media_services.h"
#include "media_core/smart_plan.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr const char* kTooSmall =
    "User-specified segment size for the Smart Mode Split (AVI file types) is too small.\nSplit file segments must "
    "include at least two video frames.";

std::string Percent(int value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "(%d%%)", value);
  return buf;
}

}  // namespace

CAviSmartSplitter::CAviSmartSplitter(JobRecord& j, std::string path, const DvAviSteps& steps)
    : job(j), sourcePath(std::move(path)), dv(steps) {}

CAviSmartSplitter::~CAviSmartSplitter() {
  if (failed && !sourcePath.empty()) DeletePartialSegments(job, sourcePath, segmentNumber);
}

bool CAviSmartSplitter::RenderSegment(const std::string& name, SCompFmt0& video, MediaType& audio, MediaInfo& info,
                                      double start, double stop, bool edit) {
  if (info.dvAvi) return dv.RenderSegment(*this, name, video, audio, info, segmentNumber, start, stop, edit);
  AviRenderRequest r;
  r.sourcePath = sourcePath;
  r.segmentPath = name;
  r.codecLine = codecLine;
  r.segmentNumber = segmentNumber;
  r.start = start;
  r.stop = stop;
  r.edit = edit;
  r.video = video;
  r.audio = audio;
  r.info = info;
  const AviRenderResult result = AVI_SmartSplit(job, r);
  if (result.audioForcedToPcm) info.pcmAudio = info.forcePcmAudio = true;
  if (result.audioChoice) audioChoice = *result.audioChoice;
  if (result.aborted) aborted = true;
  renderedFrames = result.stats.copiedFrames + result.stats.encodedFrames;
  return result.ok;
}

// The overwrite question for segment 0; false when the user keeps the file.
bool CAviSmartSplitter::PrepareFirstSegment(const std::string& name) {
  if (!ConfirmFirstSegmentOverwrite(job, sourcePath, name)) return false;
  DeleteFile(name);  // left only when it could not be moved aside
  return true;
}

// The libraries' presence and the media analysis; false after a message.
bool CAviSmartSplitter::Analyse(SCompFmt0& video, MediaType& audio, MediaInfo& info) {
  if (!MediaLibrariesAvailable()) {
    job.ui->MessageBox(kMediaLibrariesMissing, Buttons::Ok, Icon::Error);
    return false;
  }
  return GetCompressionData(job, sourcePath, video, audio, info, &fatal, dv);
}

// A failed analysis either refuses the job or, after a message that says
// the application ends, ends it.
Outcome CAviSmartSplitter::AnalysisFailed() const {
  return fatal ? Outcome::Fatal(1) : Outcome::Of(OutcomeKind::Refused);
}

void CAviSmartSplitter::LogMediaFlags(const std::string& prefix, const MediaInfo& info) {
  MediaLog(job, prefix + "Frame Rate [frames/sec (truncated)]", int64_t(info.frameRate));
  MediaLog(job, prefix + "Uncompressed RGB [bool]", info.uncompressedRgb);
  MediaLog(job, prefix + "DV-AVI Format Video [bool]", info.dvAvi);
  MediaLog(job, prefix + "Type-1 DV-AVI [bool]", info.type1DvAvi);
  MediaLog(job, prefix + "Has Audio [bool]", info.hasAudio);
  MediaLog(job, prefix + "PCM Audio [bool]", info.pcmAudio);
}

void CAviSmartSplitter::WrapUpLog() {
  if (!job.logRequested)
    DeleteLogFiles();
  else
    job.logEnabled = false;
}

Outcome CAviSmartSplitter::SmartSplitAVIFile() {
  FrontEnd& ui = *job.ui;
  SCompFmt0 video;
  MediaType audio;
  MediaInfo info;
  if (!Analyse(video, audio, info)) return AnalysisFailed();

  codecLine = "Video Compression Codec FOURCC Identifier:  " + MediaSubtypeCode(video.mt) + "  ";
  MediaLog(job, "SmartSplitAVIFile:  " + codecLine);
  const int64_t fileSize = GetFileSize64(sourcePath).value;
  info.fileSizeKB = int(BytesToKB(fileSize));
  MediaLog(job, "SmartSplitAVIFile:  Input filesize [bytes]", fileSize);
  const int64_t segmentBytes = int64_t(job.segmentSizeKB) * 1024;
  MediaLog(job, "SmartSplitAVIFile:  User segment size [bytes]", segmentBytes);
  const bool exact = info.uncompressed || info.dvAvi;  // sizes follow time exactly

  double span = PlanRenderSpan(segmentBytes, fileSize, info.duration, exact ? 1.0 : 0.85);
  ui.SetProgressRange(0, TruncSeconds(info.duration));
  ui.SetProgressPos(0);
  MediaLog(job, "SmartSplitAVIFile:  Media Duration [seconds (truncated)]", TruncSeconds(info.duration));
  MediaLog(job, "SmartSplitAVIFile:  Render Span [seconds (truncated)]", TruncSeconds(span));
  LogMediaFlags("SmartSplitAVIFile:  ", info);
  if (info.frameRate * span < 2) {
    ui.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }

  double start = 0, refined = 0;
  while (info.duration > 0) {
    if (job.twoPass && refined != 0) span = refined;
    double stop = PlanStop(start, span, info.duration);
    if ((stop - start) * info.frameRate < 2) break;  // a tail under two frames is left out
    const std::string name = BuildSegmentFileName(job, sourcePath, segmentNumber);
    if (segmentNumber == 0) {
      if (!PrepareFirstSegment(name)) return Outcome::Of(OutcomeKind::Refused);
    } else if (FileExists(name)) {
      DeleteFile(name);
    }
    ui.SetStatusLine(name);
    if (job.preview) {
      PreviewRequest req = TimedSegmentPreview(sourcePath, segmentNumber, start, stop, info.frameRate,
                                               info.pictureWidth, info.pictureHeight);
      req.pictureArea = info.pictureArea;
      if (ui.Preview(req) == PreviewResult::Abort) job.abortEvent.Set();
      start = req.chosenStart;
      stop = req.chosenStop;
    }
    if (job.AbortRequested()) {
      failed = true;
      return Outcome::Of(OutcomeKind::Aborted);
    }
    if (!RenderSegment(name, video, audio, info, start, stop, false)) {
      failed = true;
      return Outcome::Of(aborted ? OutcomeKind::Aborted : OutcomeKind::Failed);
    }
    const int64_t actual = GetFileSize64(name).value;
    const int64_t p = SizeDeviationPercent(segmentBytes, actual);
    if (NeedsSecondPass(job.twoPass, stop, info.duration, p) && actual > 0) {
      refined = RefinedSpan(segmentBytes, span, actual, exact ? 1.0 : 0.95);
      stop = PlanStop(start, refined, info.duration);
      DeleteFile(name);
      if (!RenderSegment(name, video, audio, info, start, stop, false)) {
        failed = true;
        return Outcome::Of(aborted ? OutcomeKind::Aborted : OutcomeKind::Failed);
      }
    }
    start = stop;
    ++segmentNumber;
    if (!(stop < info.duration)) break;
  }

  // The bar counts seconds here; the amount line still counts KB.
  ui.SetProgressPos(TruncSeconds(info.duration));
  ui.SetPercentLine(Percent(100));
  char amount[64];
  std::snprintf(amount, sizeof amount, "%d  of  %d KB", info.fileSizeKB, info.fileSizeKB);
  ui.SetAmountLine(amount);
  MediaLog(job, "Smart AVI Split Completed - Segments created", segmentNumber);
  MediaLog(job, "***********\n\n\n\n");
  WrapUpLog();
  return Outcome::SplitDone(segmentNumber, BuildSegmentFileName(job, sourcePath, 0));
}

Outcome CAviSmartSplitter::SmartEditAVIFile(double clipStart, double clipStop) {
  FrontEnd& ui = *job.ui;
  SCompFmt0 video;
  MediaType audio;
  MediaInfo info;
  if (!Analyse(video, audio, info)) return AnalysisFailed();

  double start = clipStart, stop = clipStop;
  if (!ClipFramesToSeconds(ui, job.editByFrame, info.frameRate, start, stop)) return Outcome::Of(OutcomeKind::Refused);
  codecLine = "Video Compression Codec FOURCC Identifier:  " + MediaSubtypeCode(video.mt) + "  ";
  MediaLog(job, "SmartEditAVIFile:  " + codecLine);
  const int64_t fileSize = GetFileSize64(sourcePath).value;
  info.fileSizeKB = int(BytesToKB(fileSize));
  MediaLog(job, "SmartEditAVIFile:  Input filesize [bytes]", fileSize);
  if (start > info.duration) {
    ui.MessageBox("The specified clip start time is invalid. Start time exceeds clip duration.  ", Buttons::Ok,
                  Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }
  if (stop > info.duration) stop = info.duration;
  const double span = stop - start;
  ui.SetProgressRange(TruncSeconds(start), TruncSeconds(stop));
  ui.SetProgressPos(TruncSeconds(start));
  MediaLog(job, "SmartEditAVIFile:  Media Duration [seconds (truncated)]", TruncSeconds(info.duration));
  MediaLog(job, "SmartEditAVIFile:  Render Start Time [seconds (truncated)]", TruncSeconds(start));
  MediaLog(job, "SmartEditAVIFile:  Render Stop Time [seconds (truncated)]", TruncSeconds(stop));
  MediaLog(job, "SmartEditAVIFile:  Render Span [seconds (truncated)]", TruncSeconds(span));
  LogMediaFlags("SmartEditAVIFile:  ", info);
  if (span * info.frameRate < 2) {
    ui.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }
  const std::string name = BuildSegmentFileName(job, sourcePath, segmentNumber);
  if (!PrepareFirstSegment(name)) return Outcome::Of(OutcomeKind::Refused);
  ui.SetStatusLine(name);
  if (!RenderSegment(name, video, audio, info, start, stop, true)) {
    failed = true;
    return Outcome::Of(aborted ? OutcomeKind::Aborted : OutcomeKind::Failed);
  }
  ui.SetProgressPos(TruncSeconds(stop));
  ui.SetPercentLine(Percent(100));
  MediaLog(job, "Smart Edit Completed - Segments created", 1);
  MediaLog(job, "***********\n\n\n\n");
  WrapUpLog();
  Outcome done = Outcome::SplitDone(1, name);
  done.clip = EditClip{start, stop, info.dvAvi ? -1 : renderedFrames};
  return done;
}

Outcome RunAviSmartSplitJob(JobRecord& job, const std::string& sourcePath, const DvAviSteps& dv) {
  CAviSmartSplitter splitter(job, sourcePath, dv);
  if (job.editMode) return splitter.SmartEditAVIFile(job.clipStart, job.clipStop);
  return splitter.SmartSplitAVIFile();
}

Outcome RunAviSmartSplitJob(JobRecord& job, const std::string& sourcePath) {
  return RunAviSmartSplitJob(job, sourcePath, DefaultDvAviSteps());
}

}  // namespace tess
