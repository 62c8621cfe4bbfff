/*
 * Cuts a DVR-MS recording into segments of a wanted size, or one clip out of it, by giving time
 * ranges to CAsfRangeCopier. Both ways read the header through CommonStart, correct the duration
 * with PlanFromRealPackets, store the facts in the shared record and then render. While a range is
 * copied, a second thread shows progress, reading that record and the copier's position, so the
 * record and the progress range must be set before rendering. A failure or an abort goes through
 * EndFailed, which makes the destructor delete the segments; a refusal leaves finished ones in
 * place.
 */
#include "media_core/dvrms_splitter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/log.h"
#include "media_core/asf_copier.h"
#include "media_core/asf_header.h"
#include "media_core/smart_plan.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/paths.h"

namespace tess {
namespace {

const char kTooSmall[] =
    "User-specified segment size for the Smart Mode Split (DVR-MS file types) is too small.\nThe file segment must "
    "be at least two seconds in duration.";
// Holds for the planned span, for a clip and for the tail of a split. The number is also spelled
// out in kTooSmall, so the two change together.
constexpr double kMinimumSeconds = 2.0;

std::string Percent(int pct) {
  char b[32];
  std::snprintf(b, sizeof b, "(%d%%)", pct);
  return b;
}
std::string Amount(int64_t done, int64_t total) {
  char b[64];
  std::snprintf(b, sizeof b, "%d  of  %d KB", int(done), int(total));
  return b;
}

// The line a copier's system failure adds to its message: the file, read or
// written, and the system's reason.
std::string SystemErrorLine(const CAsfRangeCopier* copier, AsfStatus status) {
  // The copier is null when its own creation failed, and that failure is reported through here
  // too.
  if (!copier || status.error != AsfError::kSystem || copier->systemFile().empty()) return "";
  const char* what = copier->systemFileIsTarget() ? "Write error on file:  " : "Read error on file:  ";
  return "\n\n" + std::string(what) + copier->systemFile() + "  -  " + GetSystemErrorText(status.sysErr);
}

std::string Seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", s);
  return b;
}

// "at byte 812345 (25.62 seconds), ..." for the first few places. A send
// time counts from the recording's start: the preroll is in the
// presentation times only.
std::string DropPlaces(const std::vector<AsfDrop>& drops) {
  // With seven drops, five places are listed and ", and 2 more places" follows.
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < drops.size() && i < kShown; ++i) {
    if (i) out += ", ";
    const double at = double(drops[i].sendTime) * 0.001;
    out += "at byte " + std::to_string(drops[i].offset) + " (" + Seconds(at) + " seconds)";
  }
  if (drops.size() > kShown) out += ", and " + std::to_string(drops.size() - kShown) + " more places";
  return out;
}

// Verifying a segment's size and shortening it: how often at most.
constexpr int kFitTries = 4;

}  // namespace

// Hands out a copy made under the lock, so the progress thread works on one consistent set of
// facts while the splitter stores another.
DvrMsMediaInfo SharedDvrMsMediaInfo::Load() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}
void SharedDvrMsMediaInfo::Store(const DvrMsMediaInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = info;
}
// Changes one field under the lock; a Load followed by a Store would leave a gap in which another
// thread's update could be lost.
void SharedDvrMsMediaInfo::SetSegmentStart(double start) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_.segmentStart = start;
}
// One record for the whole process, made at the first call. A new job therefore finds the values
// of the one before it until CommonStart clears them.
SharedDvrMsMediaInfo& DvrMsMediaInfoRecord() {
  static SharedDvrMsMediaInfo record;
  return record;
}

CDvrMsSmartSplitter::CDvrMsSmartSplitter(JobRecord& job) : job_(job) {}

// The thread is joined first because it uses this object and the copier. segmentNumber_ rises only
// after a segment is finished, so the loop includes the one that was being written when the run
// failed.
CDvrMsSmartSplitter::~CDvrMsSmartSplitter() {
  StopRecCompProgress();
  if (failed_ && !sourcePath.empty()) {
    for (int n = 0; n <= segmentNumber_; ++n) DeleteFile(BuildSegmentFileName(job_, sourcePath, n));
  }
}

void CDvrMsSmartSplitter::Log(const std::string& text, int64_t value) {
  if (job_.logEnabled) WriteLog(text, value);
}
void CDvrMsSmartSplitter::LogText(const std::string& text) {
  if (job_.logEnabled) WriteLog(text);
}
void CDvrMsSmartSplitter::LogStreamFacts(const std::string& prefix, const DvrMsMediaInfo& info,
                                         const StreamFacts& facts) {
  Log(prefix + "Frame Rate [frames/sec (truncated)]", TruncSeconds(info.frameRate));
  Log(prefix + "Video Width", info.pictureWidth);
  Log(prefix + "Video Height", info.pictureHeight);
  Log(prefix + "Video Stream Count", facts.videos);
  Log(prefix + "Audio Stream Count", facts.audios);
  // An encrypted video stream is only logged: the copy is attempted.
  Log(prefix + "Video Stream Encrypted [bool]", facts.encrypted);
}

// An abort sets failed_ as well, so its segments are deleted like those of a failure; only the
// outcome reported differs.
Outcome CDvrMsSmartSplitter::EndFailed() {
  failed_ = true;
  return Outcome::Of(job_.AbortRequested() ? OutcomeKind::Aborted : OutcomeKind::Failed);
}

// Clears the shared record at once but does not store the new facts: the caller does that after
// PlanFromRealPackets, which may still shorten the duration. playDuration counts 100-ns units and
// preroll milliseconds, so 36050000000 and 5000 give 3605 - 5 = 3600 seconds.
bool CDvrMsSmartSplitter::CommonStart(DvrMsMediaInfo& info, StreamFacts& facts) {
  info = DvrMsMediaInfo();
  DvrMsMediaInfoRecord().Store(info);
  CAsfHeaderInfo asf(job_.ui);
  if (!asf.GetASF_CompressionData(sourcePath)) return false;
  // The preroll is not part of the recording's length.
  info.duration = double(asf.playDuration) * 0.0000001 - double(asf.preroll) * 0.001;
  info.pictureHeight = asf.videoHeight;
  info.pictureWidth = asf.videoWidth;
  info.frameRate = asf.GetMPEG2_Framerate(sourcePath);
  facts.videos = asf.videoStreamCount;
  facts.audios = asf.audioStreamCount;
  facts.encrypted = asf.videoEncrypted;
  facts.preroll = asf.preroll;
  return true;
}

// Only ever lowers info.duration, and only for a source whose content is marked cut off. It has to
// run before the span is planned and the progress range is set, as both are built on the duration.
void CDvrMsSmartSplitter::PlanFromRealPackets(const std::string& prefix, DvrMsMediaInfo& info,
                                              const StreamFacts& facts) {
  auto read = std::make_shared<AsfContent>();
  // A source the copier cannot read gets its message from the copy.
  if (!ReadAsfContent(sourcePath, *read).ok()) return;
  // Kept before the cutOff test, because Render_DVRMS_Segment hands the content to the copier for
  // an undamaged source too.
  content_ = read;
  const AsfContent& content = *read;
  if (!content.cutOff) return;
  // With endMs 605000, a preroll of 5000 and 25 frames per second this gives 600 + 0.04 = 600.04
  // seconds.
  double real = double(content.endMs - facts.preroll) * 0.001;
  if (info.frameRate > 0) real += 1.0 / info.frameRate;  // the last picture's own time
  // Written as a negation so that a duration that is not a number also returns here and is left
  // unchanged.
  if (!(real < info.duration)) return;
  Log(prefix + "WARNING: Header Media Duration [seconds (truncated)]", TruncSeconds(info.duration));
  Log(prefix + "WARNING: Media Duration From The Packets [seconds (truncated)]", TruncSeconds(real));
  // Packets that end inside the preroll would give a negative length; it becomes 0 instead.
  info.duration = std::max(0.0, real);
  job_.ui->MessageBox(
      "WARNING:\n\nThe source file's header is damaged, or the end of the file is cut off.\nThe source file really "
      "holds " +
          Seconds(info.duration) + " seconds: the smart split ends at its last packet.",
      Buttons::Ok, Icon::Warning);
}

void CDvrMsSmartSplitter::ReportDrops(const std::string& prefix) {
  if (drops_.empty()) return;
  // A segment made twice met its damage twice.
  std::sort(drops_.begin(), drops_.end(), [](const AsfDrop& a, const AsfDrop& b) { return a.offset < b.offset; });
  // unique compares neighbours only, so the sort by offset has to come first. Without this step
  // the packet total below would count the same damage again for a segment that was rendered
  // twice.
  drops_.erase(std::unique(drops_.begin(), drops_.end(),
                           [](const AsfDrop& a, const AsfDrop& b) { return a.offset == b.offset; }),
               drops_.end());
  int64_t packets = 0;
  for (const AsfDrop& d : drops_) packets += d.packets;
  Log(prefix + "WARNING: Damaged Packets Dropped", packets);
  for (const AsfDrop& d : drops_) Log(prefix + "WARNING: Damaged Packets Dropped At [byte]", d.offset);
  const bool one = packets == 1;
  job_.ui->MessageBox(
      "WARNING:\n\nThe source file is damaged: " + std::to_string(packets) +
          (one ? " data packet that could not be read was" : " data packets that could not be read were") +
          " dropped, " + DropPlaces(drops_) + ".\nThe segments hold the rest of the recording.",
      Buttons::Ok, Icon::Warning);
}

// stop goes in as the planned end and comes back as the end really reached, from which the caller
// starts the next segment. The result may still be over segmentBytes: that is accepted when the
// copy has no more than one key frame or when the tries are used up.
bool CDvrMsSmartSplitter::RenderFitting(const std::string& name, double start, double& stop, int64_t segmentBytes,
                                        double duration) {
  SegmentCopy copy;
  copy.byteLimit = segmentBytes;
  // The copier plans the stop from a bound; a segment still over is made
  // again with the limit lowered by what it was over.
  for (int tries = 0;; ++tries) {
    copy.limited = false;
    if (!Render_DVRMS_Segment(sourcePath, name, segmentNumber_, start, stop, &copy)) return false;
    // A further try starts from this shortened stop, not from the one first planned.
    if (copy.limited) stop = copy.stop;
    // No I-picture after the planned stop: this segment holds the rest.
    if (copy.toEnd) stop = duration;
    const int64_t actual = GetFileSize64(name).value;
    if (actual <= segmentBytes || copy.keyFrames <= 1 || tries + 1 >= kFitTries) return true;
    Log("SmartSplitDVRMSFile:  Segment Over The Size, Made Again [bytes]", actual);
    // The excess is measured against the wanted size, while the limit keeps falling. With 1000000
    // wanted, a file of 1030000 lowers the limit to 970000; if the next one has 1005000, the limit
    // becomes 965000.
    copy.byteLimit -= actual - segmentBytes;
    DeleteFile(name);
  }
}

// Only segment 0 can ask the user; files in the way of later segments are deleted without a
// question. False means the user declined, and both callers end the job as Refused.
bool CDvrMsSmartSplitter::PrepareSegmentName(const std::string& name, int segment) {
  if (FileExists(name)) {
    if (segment == 0 && !ConfirmFirstSegmentOverwrite(job_, sourcePath, name)) return false;
    DeleteFile(name);  // a later one, or one that could not be moved aside
  }
  job_.ui->SetStatusLine(name);
  return true;
}

// Walks through the recording from 0, starting each segment at the stop the last one really
// reached, so that ranges shortened to fit the size leave no gap. A span that was refined in
// two-pass mode serves the following segments as well. The loop ends when stop reaches the
// duration or when the remaining tail is too short to write.
Outcome CDvrMsSmartSplitter::SmartSplitDVRMSFile() {
  FrontEnd& ui = *job_.ui;
  DvrMsMediaInfo info;
  StreamFacts facts;
  if (!CommonStart(info, facts)) return Outcome::Of(OutcomeKind::Failed);

  const int64_t fileSize = GetFileSize64(sourcePath).value;
  info.fileSizeKB = fileSize / 1024;
  Log("SmartSplitDVRMSFile:  Input filesize [bytes]", fileSize);
  const int64_t segmentBytes = int64_t(job_.segmentSizeKB) * 1024;
  Log("SmartSplitDVRMSFile:  User segment size [bytes]", segmentBytes);
  // Comes before Store and PlanRenderSpan, so that the progress thread and the plan both work with
  // the corrected duration.
  PlanFromRealPackets("SmartSplitDVRMSFile:  ", info, facts);
  DvrMsMediaInfoRecord().Store(info);
  const double duration = info.duration;
  ui.SetProgressRange(0, TruncSeconds(duration));
  ui.SetProgressPos(0);
  double span = PlanRenderSpan(segmentBytes, fileSize, duration);
  Log("SmartSplitDVRMSFile:  Media Duration [seconds (truncated)]", TruncSeconds(duration));
  Log("SmartSplitDVRMSFile:  Media Preroll [milliseconds (truncated)]", facts.preroll);
  Log("SmartSplitDVRMSFile:  Render Span [seconds (truncated)]", TruncSeconds(span));
  LogStreamFacts("SmartSplitDVRMSFile:  ", info, facts);
  // Also a span that is not a number (a broken duration) is too small.
  if (!(span >= kMinimumSeconds)) {
    ui.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }

  double start = 0.0, refined = 0.0;
  bool cutBySize = false;  // a segment stopped short of its plan to fit: the tail moved
  while (duration > 0) {
    // 0.0 stands for no refinement so far; the span from PlanRenderSpan then stays in use.
    if (job_.twoPass && refined != 0.0) span = refined;
    double stop = PlanStop(start, span, duration);
    // A short tail is not written, unless the size moved it there.
    if (stop - start < kMinimumSeconds && !cutBySize) break;
    const std::string name = BuildSegmentFileName(job_, sourcePath, segmentNumber_);
    if (!PrepareSegmentName(name, segmentNumber_)) return Outcome::Of(OutcomeKind::Refused);
    if (job_.preview) {
      PreviewRequest req = TimedSegmentPreview(sourcePath, segmentNumber_, start, stop, info.frameRate,
                                               info.pictureWidth, info.pictureHeight);
      req.streamBufferSource = true;
      // Abort only sets the event here; the AbortRequested test below turns it into the outcome
      // before anything is copied.
      if (ui.Preview(req) == PreviewResult::Abort) job_.abortEvent.Set();
      // A choice outside the recording cannot be copied.
      start = std::clamp(std::isnan(req.chosenStart) ? start : req.chosenStart, 0.0, duration);
      // Must follow the clamp of start, which is the lower bound here: std::clamp needs its low
      // bound to be no higher than its high bound.
      stop = std::clamp(std::isnan(req.chosenStop) ? stop : req.chosenStop, start, duration);
    }
    if (job_.AbortRequested()) return EndFailed();
    // The copier's position counts from the segment's start, and the thread adds this value to it.
    // Set after rendering began, it would make the progress jump.
    DvrMsMediaInfoRecord().SetSegmentStart(start);
    // Taken after the preview, so a shorter stop chosen by the user does not count as a cut made
    // by size.
    const double planned = stop;
    if (!RenderFitting(name, start, stop, segmentBytes, duration)) return EndFailed();
    const int64_t actual = GetFileSize64(name).value;
    const int64_t p = SizeDeviationPercent(segmentBytes, actual);
    if (NeedsSecondPass(job_.twoPass, stop, duration, p)) {
      // Relates the seconds really copied to the bytes they took, which is why it uses the stop
      // RenderFitting returned and not the planned one. The segment is then made again from the
      // same start.
      refined = RefinedSpan(segmentBytes, stop - start, actual);
      stop = PlanStop(start, refined, duration);
      DeleteFile(name);
      if (!RenderFitting(name, start, stop, segmentBytes, duration)) return EndFailed();
    }
    // Stays true once set: after one shortened segment the later ones shift too, and what remains
    // at the end is written even when it is under two seconds.
    cutBySize = cutBySize || stop < planned;
    start = stop;
    ++segmentNumber_;
    if (!(stop < duration)) break;
  }

  ReportDrops("SmartSplitDVRMSFile:  ");
  ui.SetProgressPos(TruncSeconds(duration));
  ui.SetPercentLine(Percent(100));
  ui.SetAmountLine(Amount(info.fileSizeKB, info.fileSizeKB));
  Log("Smart DVR-MS Split Completed - Segments created", segmentNumber_);
  LogText("***********\n\n\n\n");
  // Failed and refused runs return earlier, so their log stays on disk even when none was
  // requested.
  if (!job_.logRequested)
    DeleteLogFiles();
  else
    job_.logEnabled = false;
  return Outcome::SplitDone(segmentNumber_, BuildSegmentFileName(job_, sourcePath, 0));
}

// Copies one clip with no byte limit, so its file can have any size. The times may arrive as frame
// numbers, and turning them into seconds needs the frame rate that CommonStart reads. A start past
// the end is refused, while a stop past the end is moved back to it.
Outcome CDvrMsSmartSplitter::SmartEditDVRMSFile(double clipStart, double clipStop) {
  FrontEnd& ui = *job_.ui;
  DvrMsMediaInfo info;
  StreamFacts facts;
  if (!CommonStart(info, facts)) return Outcome::Of(OutcomeKind::Failed);
  double start = clipStart, stop = clipStop;
  if (!ClipFramesToSeconds(ui, job_.editByFrame, info.frameRate, start, stop)) return Outcome::Of(OutcomeKind::Refused);
  const int64_t fileSize = GetFileSize64(sourcePath).value;
  info.fileSizeKB = fileSize / 1024;
  Log("SmartEditDVRMSFile:  Input filesize [bytes]", fileSize);
  PlanFromRealPackets("SmartEditDVRMSFile:  ", info, facts);
  DvrMsMediaInfoRecord().Store(info);
  const double duration = info.duration;
  if (start > duration) {
    ui.MessageBox("The specified clip start time is invalid. Start time exceeds clip duration.  ", Buttons::Ok,
                  Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }
  if (stop > duration) stop = duration;
  const double span = stop - start;
  // The range covers the clip alone, since RecCompProgressThread takes its two ends to work out
  // the percentage in edit mode.
  ui.SetProgressRange(TruncSeconds(start), TruncSeconds(stop));
  ui.SetProgressPos(TruncSeconds(start));
  Log("SmartEditDVRMSFile:  Media Duration [seconds (truncated)]", TruncSeconds(duration));
  Log("SmartEditDVRMSFile:  Media Preroll [milliseconds (truncated)]", facts.preroll);
  Log("SmartEditDVRMSFile:  Render Start Time [seconds (truncated)]", TruncSeconds(start));
  Log("SmartEditDVRMSFile:  Render Stop Time [seconds (truncated)]", TruncSeconds(stop));
  Log("SmartEditDVRMSFile:  Render Span [seconds (truncated)]", TruncSeconds(span));
  LogStreamFacts("SmartEditDVRMSFile:  ", info, facts);
  if (!(span >= kMinimumSeconds)) {
    ui.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
    return Outcome::Of(OutcomeKind::Refused);
  }
  const std::string name = BuildSegmentFileName(job_, sourcePath, segmentNumber_);
  if (!PrepareSegmentName(name, segmentNumber_)) return Outcome::Of(OutcomeKind::Refused);
  DvrMsMediaInfoRecord().SetSegmentStart(start);
  if (!Render_DVRMS_Segment(sourcePath, name, segmentNumber_, start, stop)) return EndFailed();
  ReportDrops("SmartEditDVRMSFile:  ");

  ui.SetProgressPos(TruncSeconds(stop));
  ui.SetPercentLine(Percent(100));
  Log("Smart DVR-MS Edit Completed - Segments created", 1);
  LogText("***********\n\n\n\n");
  // The edit leaves the pipeline dump alone.
  if (!job_.logRequested)
    DeleteFile(LogPath());
  else
    job_.logEnabled = false;
  // The report gives the clip's span; the copier counts packets, not
  // pictures, so no frame count.
  Outcome done = Outcome::SplitDone(1, name);
  done.clip = EditClip{start, stop, -1};
  return done;
}

// Copies start to stop (seconds) from source into segmentName and returns false after a failure or
// an abort. The copier is initialized, the progress thread runs during AppendEx, and Close
// finishes the file. With copy given, its byteLimit goes in and the other fields are filled on
// success only; without it the size is not limited.
bool CDvrMsSmartSplitter::Render_DVRMS_Segment(const std::string& source, const std::string& segmentName, int segment,
                                               double start, double stop, SegmentCopy* copy) {
  FrontEnd& ui = *job_.ui;
  std::unique_ptr<CAsfRangeCopier> comp(new (std::nothrow) CAsfRangeCopier);
  // Shows the message, logs the error number and returns false, so a caller can return its result
  // directly. It holds comp by reference and so can still ask the copier which file failed.
  auto fail = [&](const std::string& what, const std::string& logLabel, AsfStatus status) {
    ui.MessageBox("ERROR:\n\n" + what + SystemErrorLine(comp.get(), status), Buttons::Ok, Icon::Error);
    Log("Render_DVRMS_Segment:  ERROR: " + logLabel + " [HRESULT]", AsfErrorNumber(status));
    return false;
  };
  if (!comp)
    return fail(
        "Unable to create the ASF copier.\nVideo Smart Split support for DVR-MS format files only exists through "
        "our ASF copier. \n\nVideo File Smart Split option can not be used with this file.",
        "Unable to create our ASF copier", AsfError::kOutOfMemory);
  AsfStatus st = comp->Initialize(segmentName, source);
  if (!st.ok())
    return fail(
        "Unable to initialize the ASF copier.\nVideo Smart Split support for DVR-MS format files only exists "
        "through our ASF copier. \n\nVideo File Smart Split option can not be used with this file.",
        "Unable to initialize our ASF copier", st);

  // Has to exist before the thread starts, because the thread takes a reference to it.
  stopEvent_ = std::make_unique<Event>(Event::Reset::Auto);
  // The thread borrows this pointer while comp keeps ownership, so each return below has to join
  // the thread before comp goes out of scope.
  CAsfRangeCopier* raw = comp.get();
  progressThread_ = std::thread([this, raw] { RecCompProgressThread(raw); });

  // Truncated toward zero into 100-ns units; a value outside the range
  // the copier takes makes it refuse the range.
  auto units = [](double s) { return std::isfinite(s) && std::fabs(s) < 9.2e11 ? int64_t(s * 10000000.0) : -1; };
  if (copy) comp->SetByteLimit(copy->byteLimit);
  // content_ describes sourcePath and would be wrong for another file. It is null when
  // ReadAsfContent failed.
  if (source == sourcePath) comp->SetSourceContent(content_);
  st = comp->AppendEx(source, units(start), units(stop));
  if (!st.ok()) {
    // A copy cancelled by the user's abort is no failure to report.
    if (st.error != AsfError::kCancelled || !job_.AbortRequested())
      fail("Unable to generate DVR-MS file segment.\nVideo File Smart Split option can not be used with this file.",
           "Unable to generate DVR-MS file segment", st);
    comp->Close();
    StopRecCompProgress();
    return false;
  }
  // The copy can finish although the user has aborted meanwhile. False without a message lets
  // EndFailed report it as Aborted.
  if (job_.AbortRequested()) {
    StopRecCompProgress();
    return false;
  }
  StopRecCompProgress();
  st = comp->Close();
  if (!st.ok())
    return fail("Unable to close DVR-MS file segment.\nVideo File Smart Split option can not be used with this file.",
                "Unable to close DVR-MS file segment", st);
  drops_.insert(drops_.end(), comp->drops().begin(), comp->drops().end());
  if (copy) {
    // A negative rangeStop means the copy ran to the end of the source, so there is no earlier
    // stop to report even if the limit came into play. Otherwise it counts 100-ns units: 256200000
    // is 25.62 seconds.
    copy->limited = comp->limitedBySize() && comp->rangeStop() >= 0;
    if (copy->limited) copy->stop = double(comp->rangeStop()) * 1e-7;
    copy->keyFrames = comp->keyFrames();
    copy->toEnd = comp->rangeStop() < 0;
  }
  Log("SPLIT COMPLETE FOR SEGMENT NUMBER", segment);
  return true;
}

// Can be called again after the thread has ended, as the destructor does. The event is freed only
// after the join, because the thread waits on it until then.
void CDvrMsSmartSplitter::StopRecCompProgress() {
  if (progressThread_.joinable()) {
    if (stopEvent_) stopEvent_->Set();
    progressThread_.join();
  }
  stopEvent_.reset();
}

// Updates the display about every 100 ms until the stop event or the user's abort. The range is
// read once at the start, so it must not change during a copy. Cancel at the end is what makes an
// abort reach a running AppendEx; after a normal stop the copy has already returned.
int CDvrMsSmartSplitter::RecCompProgressThread(CAsfRangeCopier* composition) {
  FrontEnd& ui = *job_.ui;
  const ProgressState range = ui.GetProgress();
  const int64_t lower = range.rangeLow, upper = range.rangeHigh;
  Event& stop = *stopEvent_;
  while (!job_.abortEvent.IsSet()) {
    const uint32_t seconds = composition->GetCurrentLength();
    const DvrMsMediaInfo info = DvrMsMediaInfoRecord().Load();
    const int64_t t = TruncSeconds(double(seconds) + info.segmentStart);
    ui.SetProgressPos(t);
    float fraction;
    // A clip is measured against its own range: 90 within 60 to 120 is 50%. A split is measured
    // against the whole recording, so the percentage carries on from segment to segment: a start
    // of 600 plus 300 copied seconds out of 1800 is also 50%.
    if (job_.editMode)
      fraction = upper > lower ? float(t - lower) / float(upper - lower) : 1.0f;
    else
      fraction = info.duration > 0 ? float(double(t) / info.duration) : 1.0f;
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    ui.SetPercentLine(Percent(int(fraction * 100)));
    if (!job_.editMode) ui.SetAmountLine(Amount(int64_t(float(info.fileSizeKB) * fraction), info.fileSizeKB));
    if (stop.WaitFor(std::chrono::milliseconds(100))) break;
  }
  composition->Cancel();
  return 0;
}

// sourcePath must be set before either method runs, and the destructor needs it to name the files
// to delete. The splitter dies on return, so segments of a failed run are deleted before the
// caller goes on.
Outcome RunDvrMsSmartSplit(JobRecord& job, const std::string& sourcePath) {
  CDvrMsSmartSplitter splitter(job);
  splitter.sourcePath = sourcePath;
  if (job.editMode) return splitter.SmartEditDVRMSFile(job.clipStart, job.clipStop);
  return splitter.SmartSplitDVRMSFile();
}

}  // namespace tess
