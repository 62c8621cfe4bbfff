#include "media/avi_smart_splitter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "job/log.h"
#include "media/av_common.h"
#include "media/avi_size_plan.h"
#include "media/dv_render.h"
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

// Acts only when failed is set, so an exit that should remove partial output must set it before
// returning. Refusals leave it false and nothing is deleted here.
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
  if (result.audioFramePts) info.audioFramePts = result.audioFramePts;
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

// Must come after the last log line, since clearing logEnabled silences MediaLog. The drivers call
// it only when they complete; their early returns leave the log as it is.
void CAviSmartSplitter::WrapUpLog() {
  if (!job.logRequested)
    DeleteLogFiles();
  else
    job.logEnabled = false;
}

// The segment's name, the overwrite question (segment 0) or the old file's
// removal, the status line and the preview, which may move start and stop.
// False when the job ends here, with its outcome in end.
bool CAviSmartSplitter::BeginSegment(const MediaInfo& info, double& start, double& stop, std::string& name,
                                     Outcome& end) {
  FrontEnd& ui = *job.ui;
  name = BuildSegmentFileName(job, sourcePath, segmentNumber);
  if (segmentNumber == 0) {
    if (!PrepareFirstSegment(name)) {
      end = Outcome::Of(OutcomeKind::Refused);
      return false;
    }
  } else if (FileExists(name)) {
    DeleteFile(name);
  }
  ui.SetStatusLine(name);
  if (job.preview) {
    PreviewRequest req = TimedSegmentPreview(sourcePath, segmentNumber, start, stop, info.frameRate, info.pictureWidth,
                                             info.pictureHeight);
    req.pictureArea = info.pictureArea;
    if (ui.Preview(req) == PreviewResult::Abort) job.abortEvent.Set();
    start = req.chosenStart;
    stop = req.chosenStop;
  }
  if (job.AbortRequested()) {
    failed = true;
    end = Outcome::Of(OutcomeKind::Aborted);
    return false;
  }
  return true;
}

Outcome CAviSmartSplitter::RenderFailed() {
  failed = true;
  return Outcome::Of(aborted ? OutcomeKind::Aborted : OutcomeKind::Failed);
}

// The segments planned by time: each the share of the duration that the
// segment size is of the file, two-pass redoing one that came out too far
// from the size.
std::optional<Outcome> CAviSmartSplitter::SplitByTime(SCompFmt0& video, MediaType& audio, MediaInfo& info,
                                                      int64_t segmentBytes, double span, bool exact) {
  double start = 0, refined = 0;
  while (info.duration > 0) {
    if (job.twoPass && refined != 0) span = refined;
    double stop = PlanStopTakingTail(start, span, info.duration, info.frameRate);
    if ((stop - start) * info.frameRate < 2) break;  // nothing left but a part of a frame
    std::string name;
    Outcome end;
    if (!BeginSegment(info, start, stop, name, end)) return end;
    if (!RenderSegment(name, video, audio, info, start, stop, false)) return RenderFailed();
    const int64_t actual = GetFileSize64(name).value;
    const int64_t p = SizeDeviationPercent(segmentBytes, actual);
    if (NeedsSecondPass(job.twoPass, stop, info.duration, p) && actual > 0) {
      refined = RefinedSpan(segmentBytes, span, actual, exact ? 1.0 : 0.95);
      stop = PlanStopTakingTail(start, refined, info.duration, info.frameRate);
      DeleteFile(name);
      if (!RenderSegment(name, video, audio, info, start, stop, false)) return RenderFailed();
    }
    start = stop;
    ++segmentNumber;
    if (!(stop < info.duration)) break;
  }
  return std::nullopt;
}

// The segments of a source whose frames have known sizes, planned by
// frames: each holds the most frames whose file, as its writer lays it
// out, stays within the segment size. A written segment that still came
// out larger loses frames and is written again.
std::optional<Outcome> CAviSmartSplitter::SplitByFrames(SCompFmt0& video, MediaType& audio, MediaInfo& info,
                                                        int64_t segmentBytes, const ExactSizePlan& plan) {
  const double fps = info.frameRate;
  const int64_t total = plan.frames > 0 ? plan.frames : std::llround(info.duration * fps);
  const auto frameAt = [&](double t) { return std::min(total, int64_t(std::ceil(t * fps - 1e-6))); };
  const auto timeOf = [&](int64_t f) { return f >= total ? info.duration : double(f) / fps; };
  // What the written files add to the layout's count.
  int64_t correction = plan.headerMargin;
  int64_t written = 0;  // frames the renders wrote, -1 when one did not count them
  for (int64_t first = 0; first < total;) {
    const int64_t left = total - first;
    int64_t n = FramesThatFit(plan.layout, plan.chunks, segmentBytes - correction, left);
    if (left - n == 1 && n > 2) --n;  // no one-frame tail
    double start = timeOf(first), stop = timeOf(first + n);
    std::string name;
    Outcome end;
    if (!BeginSegment(info, start, stop, name, end)) return end;
    if (!RenderSegment(name, video, audio, info, start, stop, false)) return RenderFailed();
    if (job.preview) {
      first = std::max(first + 1, frameAt(stop));  // the user's choice stands
      ++segmentNumber;
      continue;
    }
    int64_t actual = GetFileSize64(name).value;
    MediaLog(job, "SmartSplitAVIFile:  Segment Bytes Planned", SegmentBytes(plan.layout, plan.chunks, n) + correction);
    MediaLog(job, "SmartSplitAVIFile:  Segment Bytes Written", actual);
    while (actual > segmentBytes && n > 1) {
      const int64_t perFrame = std::max<int64_t>(
          1, SegmentBytes(plan.layout, plan.chunks, n) - SegmentBytes(plan.layout, plan.chunks, n - 1));
      n -= std::clamp<int64_t>((actual - segmentBytes + perFrame - 1) / perFrame, 1, n - 1);
      if (total - (first + n) == 1 && n > 2) --n;
      MediaLog(job, "SmartSplitAVIFile:  Segment Over Size, Frames Written Again", n);
      DeleteFile(name);
      if (!RenderSegment(name, video, audio, info, timeOf(first), timeOf(first + n), false)) return RenderFailed();
      actual = GetFileSize64(name).value;
    }
    // A segment with frames left out as damaged says nothing of the layout.
    if (renderedFrames == n) correction = actual - SegmentBytes(plan.layout, plan.chunks, n);
    written = renderedFrames < 0 || written < 0 ? -1 : written + renderedFrames;
    first += n;
    ++segmentNumber;
  }
  // A damaged chunk the demuxer skipped shifts the frames after it: the
  // range reaching the end comes out short, with no gap to see.
  if (!job.preview && written >= 0) damagedFrames = std::max(damagedFrames, total - written);
  return std::nullopt;
}

// The plan by frames, for a source whose frames have known sizes (DV and
// uncompressed video): exact, so a second pass has nothing to refine.
// Nothing when the time plan stays.
std::optional<ExactSizePlan> CAviSmartSplitter::FramePlan(const MediaInfo& info) const {
  if (!(info.uncompressed || info.dvAvi) || !(info.frameRate > 0)) return std::nullopt;
  const bool type1 = info.dvAvi && DvMuxRequired(info.type1DvAvi, job.ForceToType1DVAVI_Format.set(),
                                                 job.ForceToType2DVAVI_Format.set());
  return ReadExactSizePlan(sourcePath, type1, info.dvAvi ? std::numeric_limits<int>::max() : info.hasAudio ? 1 : 0);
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

  const double span = PlanRenderSpan(segmentBytes, fileSize, info.duration, exact ? 1.0 : 0.85);
  ui.SetProgressRange(0, TruncSeconds(info.duration));
  ui.SetProgressPos(0);
  MediaLog(job, "SmartSplitAVIFile:  Media Duration [seconds (truncated)]", TruncSeconds(info.duration));
  MediaLog(job, "SmartSplitAVIFile:  Render Span [seconds (truncated)]", TruncSeconds(span));
  LogMediaFlags("SmartSplitAVIFile:  ", info);
  const std::optional<ExactSizePlan> plan = FramePlan(info);
  const bool twoFit = !plan || FramesThatFit(plan->layout, plan->chunks, segmentBytes, 2) >= 2;
  if (info.frameRate * span < 2 || !twoFit) {
    ui.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }

  const std::optional<Outcome> end = plan ? SplitByFrames(video, audio, info, segmentBytes, *plan)
                                          : SplitByTime(video, audio, info, segmentBytes, span, exact);
  if (end) return *end;
  WarnDamagedFrames();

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

// Frames the renders left out say so once, at the end of the job.
void CAviSmartSplitter::WarnDamagedFrames() {
  if (damagedFrames <= 0) return;
  MediaLog(job, "SmartSplitAVIFile:  WARNING: Damaged Source Frames Left Out", damagedFrames);
  job.ui->MessageBox("WARNING:\n\nThe source file holds " + std::to_string(damagedFrames) +
                         " damaged video frames (a chunk cut short, or with a damaged header).\nThe segments leave "
                         "them out, as a player does.",
                     Buttons::Ok, Icon::Warning);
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
  if (!RenderSegment(name, video, audio, info, start, stop, true)) return RenderFailed();
  WarnDamagedFrames();
  ui.SetProgressPos(TruncSeconds(stop));
  ui.SetPercentLine(Percent(100));
  MediaLog(job, "Smart Edit Completed - Segments created", 1);
  MediaLog(job, "***********\n\n\n\n");
  WrapUpLog();
  Outcome done = Outcome::SplitDone(1, name);
  done.clip = EditClip{start, stop, renderedFrames};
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
