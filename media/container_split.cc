/*
 * Checks that a source can be cut in its own container, then writes either a row of segments near
 * a target size or one clip. Run sniffs the file, lets Examine fill in source_, prepares the frame
 * index and goes on to Split or Edit, which both hand ranges of display frames to Render. That
 * order is needed, as each step reads what the one before stored. The members failed_, aborted_
 * and segmentNumber_ tie the steps together: they decide the outcome reported and whether the
 * destructor cleans up partial output.
 */
#include "media/container_split.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <vector>

#include "container/segment_set.h"
#include "job/frontend.h"
#include "job/job_record.h"
#include "media/av_common.h"
#include "media/container_cut.h"
#include "media/container_encoder.h"
#include "media/container_keycut.h"
#include "media/container_ts.h"
#include "media/container_vpx.h"
#include "media/render_errors.h"
#include "media_core/container_sniff.h"
#include "media_core/mpeg2_video.h"
#include "media_core/smart_plan.h"
#include "platform/file.h"
#include "platform/file_util.h"

namespace tess {
namespace {

// As many as the source format detection reads: a program stream's first
// pack may come late.
constexpr size_t kSniffBytes = 2097152;

constexpr const char* kTooSmall =
    "User-specified segment size for the Smart Mode Split is too small.\nSplit file segments must include at least "
    "two video frames.";

// A file that cannot be opened or gives no bytes yields kNone and leaves *navigationPacks
// untouched, so the caller must set it beforehand.
ContainerKind SniffFile(const std::string& path, bool* navigationPacks) {
  File f = File::OpenRead(path, AccessHint::Sequential);
  if (!f.IsOpen()) return ContainerKind::kNone;
  std::vector<uint8_t> buf(kSniffBytes);
  const int64_t got = f.Read(buf.data(), buf.size());
  f.Close();
  if (got <= 0) return ContainerKind::kNone;
  *navigationPacks = SniffProgramStream(buf.data(), size_t(got)).navigationPacks;
  return WithProgramStream(SniffContainer(buf.data(), size_t(got)), buf.data(), size_t(got));
}

const char* CodecName(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "H.264";
    case AV_CODEC_ID_HEVC: return "HEVC";
    case AV_CODEC_ID_VP8: return "VP8";
    case AV_CODEC_ID_VP9: return "VP9";
    case AV_CODEC_ID_AV1: return "AV1";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG-2";
    case AV_CODEC_ID_MPEG4: return "MPEG-4";
    case AV_CODEC_ID_THEORA: return "Theora";
    case AV_CODEC_ID_VC1: return "VC-1";
    default: break;
  }
  // Codecs outside the table go by FFmpeg's own name. The result must not be null, as callers
  // build a std::string from it.
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d ? d->name : "unknown";
}

// The text what lands between "cut " and "this ", so it is either empty or ends in a space, as in
// "VP8 video in ".
std::string Refusal(ContainerKind kind, const std::string& what) {
  return "ERROR:\n\nThe Video File Smart Split cannot yet cut " + what + "this " + ContainerName(kind) +
         " file in its own container.\nNothing was written. The Standard and Raw Split modes split any file.";
}

// The first video stream, -1 when there is none.
int FirstVideo(const AVFormatContext* ctx) {
  // FFmpeg lists cover art as a video stream too, so streams flagged as attached pictures are
  // skipped.
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return int(i);
  return -1;
}

std::string LowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/film" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The cast matters for bytes above 127, which may be negative as char and which tolower does not
  // accept.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Whether a name's extension may stand for the container: none, or one
// of its family's (a segment is named after its source).
bool ExtensionFits(ContainerKind kind, const std::string& ext) {
  static const char* const iso[] = {"mp4", "m4v", "m4a", "mov", "qt", "3gp", "3g2", "mj2", "f4v"};
  static const char* const mkv[] = {"mkv", "mk3d", "mka", "webm"};
  if (ext.empty()) return true;
  // Any kind but kIsoMedia is held against the Matroska list, so the MPEG kinds must go to
  // MpegExtensionFits instead.
  for (const char* e : kind == ContainerKind::kIsoMedia ? std::vector<const char*>(std::begin(iso), std::end(iso))
                                                        : std::vector<const char*>(std::begin(mkv), std::end(mkv)))
    if (ext == e) return true;
  return false;
}

// libavformat's muxer of the source's own format, as its name says it.
std::string MuxerFor(ContainerKind kind, const std::string& path) {
  if (kind == ContainerKind::kMatroska) return "matroska";
  if (kind == ContainerKind::kWebm) return "webm";
  // Only the ISO family is left here, and the extension picks among its muxers. 3gp and 3g2 are
  // muxer names in themselves, while a name without extension ends up as mp4.
  std::string ext = LowerExtension(path);
  if (ext == "mov" || ext == "qt") return "mov";
  if (ext == "3gp" || ext == "3g2") return ext;
  if (ext == "m4v") return "ipod";
  return "mp4";
}

// Any id other than HEVC and MPEG-2 is tested against libx264, so callers must check the codec
// before they ask.
bool EncoderTakes(AVCodecID id, AVPixelFormat format) {
  return tess::EncoderTakes(avcodec_find_encoder_by_name(id == AV_CODEC_ID_HEVC         ? "libx265"
                                                         : id == AV_CODEC_ID_MPEG2VIDEO ? "mpeg2video"
                                                                                        : "libx264"),
                            format);
}

std::string Percent(int value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "(%d%%)", value);
  return buf;
}

class ContainerSplitter {
 public:
  ContainerSplitter(JobRecord& job, std::string path) : job_(job), ui_(*job.ui) { source_.path = std::move(path); }
  // A refusal leaves failed_ false, so files that were there before are not touched; a failed
  // render or an abort sets it.
  ~ContainerSplitter() {
    if (failed_) DeletePartialSegments(job_, source_.path, segmentNumber_);
  }
  ContainerSplitter(const ContainerSplitter&) = delete;
  ContainerSplitter& operator=(const ContainerSplitter&) = delete;

  Outcome Run() {
    // Comes first because Examine reads both kind_ and navigationPacks_.
    kind_ = SniffFile(source_.path, &navigationPacks_);
    if (std::string refusal = Examine(); !refusal.empty()) {
      // The caller warns of the MPEG-2 program streams the route leaves.
      if (kind_ == ContainerKind::kMpegPs) return Outcome::NotTaken();
      return Refuse(refusal);
    }
    std::string why;
    source_.fileSizeKB = int(BytesToKB(GetFileSize64(source_.path).value));
    // Has to follow Examine, which chose the video stream, the muxer and the container flags in
    // source_. From here on frames() and duration() have an index to read.
    if (!PrepareContainerSource(job_, source_, &why))
      return Refuse("ERROR:\n\nUnable to read the " + std::string(ContainerName(kind_)) + " file:  " + source_.path +
                    "  -  " + why);
    MediaLog(job_, "ContainerSmartSplit:  Video frames", int64_t(frames()));
    MediaLog(job_, "ContainerSmartSplit:  Reorder depth [frames]", source_.index.reorder);
    return job_.editMode ? Edit() : Split();
  }

 private:
  size_t frames() const { return source_.index.frames.size(); }
  // Asking for the frame count itself gives the end of the last frame, measured from the first
  // shown frame, so hidden frames add nothing.
  double duration() const { return source_.index.Seconds(frames()); }

  Outcome Refuse(const std::string& text) {
    ui_.MessageBox(text, Buttons::Ok, Icon::Error);
    MediaLog(job_, text);
    return Outcome::Of(OutcomeKind::Refused);
  }

  // Empty when the route takes the source, else the refusal's text.
  std::string Examine() {
    const bool mpeg = IsMpegContainer(kind_);
    if (kind_ != ContainerKind::kIsoMedia && kind_ != ContainerKind::kMatroska && kind_ != ContainerKind::kWebm &&
        !mpeg)
      return Refusal(kind_ == ContainerKind::kNone ? ContainerKind::kMpegTs : kind_, "");
    int err = 0;
    InputPtr ctx = OpenMediaInput(source_.path, &err);
    if (!ctx)
      return std::string("ERROR:\n\nUnable to read the ") + ContainerName(kind_) + " file:  " + source_.path + "  -  " +
             AvErrorText(err);
    // Examine has lasting effects besides its answer: the stream index, codec name, muxer and
    // flags set from here on are used by all later steps.
    source_.videoIndex = FirstVideo(ctx.get());
    if (source_.videoIndex < 0) return Refusal(kind_, "a file without video: ");
    const AVCodecParameters* par = ctx->streams[source_.videoIndex]->codecpar;
    const std::string codec = std::string(CodecName(par->codec_id)) + " video in ";
    const bool whole = IsWholeFrameCodec(par->codec_id);
    if (kind_ == ContainerKind::kWebm) {
      // H.264 and HEVC have no place in WebM, nor MPEG-4.
      if (!whole || !WholeFrameEncoderName(par) || par->codec_id == AV_CODEC_ID_MPEG4) return Refusal(kind_, codec);
      if (const AVCodecParameters* other = WebmMisfit(ctx.get()))
        return Refusal(kind_, std::string(CodecName(other->codec_id)) + " in ");
    }
    // Transport and program streams: only what their cut takes.
    if (mpeg && (!MpegContainerCuts(kind_, par) || !EncoderTakes(par->codec_id, AVPixelFormat(par->format))))
      return Refusal(kind_, codec);
    // MP4 and Matroska carry their parameter sets in a record; a codec
    // nothing here encodes again is cut at its keyframes.
    const bool cuts = mpeg    ? true
                      : whole ? WholeFrameEncoderName(par) != nullptr
                              : (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
                                    par->extradata && par->extradata_size >= 7 && par->extradata[0] == 1 &&
                                    EncoderTakes(par->codec_id, AVPixelFormat(par->format));
    // An avcC or hvcC record starts with version 1, while start-code extradata starts with 0. An
    // H.264 track in MP4 with the latter is therefore not refused but cut at keyframes, as is one
    // whose pixel format libx264 does not take.
    source_.copyOnly = !cuts;
    codecName_ = CodecName(par->codec_id);
    const std::string ext = LowerExtension(source_.path);
    if (!(mpeg ? MpegExtensionFits(kind_, ext) : ExtensionFits(kind_, ext)))
      return "ERROR:\n\nThe name of this file ends in ." + ext + ", but it holds a " + ContainerName(kind_) +
             " file.\nIts segments would be named for one container and hold another: nothing was written.";
    source_.muxer = mpeg ? MpegMuxer(kind_, navigationPacks_) : MuxerFor(kind_, source_.path);
    // A Matroska file named .webm that holds only what WebM carries gives
    // WebM segments, as its name says.
    if (source_.muxer == "matroska" && ext == "webm" && !WebmMisfit(ctx.get())) source_.muxer = "webm";
    source_.m2ts = kind_ == ContainerKind::kM2ts;
    source_.lateStreams = source_.annexB = source_.recording = mpeg;
    return "";
  }

  // Writes display frames [fs, fe) to name; false after its message.
  bool Render(const std::string& name, size_t fs, size_t fe, bool edit) {
    const ContainerSegmentResult r = WriteContainerSegment(job_, source_, name, int64_t(fs), int64_t(fe), edit);
    if (r.ok) {
      MediaLog(job_, "ContainerSmartSplit:  Copied frames", r.copiedFrames);
      MediaLog(job_, "ContainerSmartSplit:  Re-encoded frames", r.encodedFrames);
      return true;
    }
    // Set for an abort as well, so that the destructor cleans up in both cases; only a real
    // failure shows a message, since the user already knows of an abort.
    failed_ = true;
    aborted_ = r.aborted;
    if (!r.aborted) {
      const std::string text = "ERROR:\n\nThe smart cut of this " + std::string(ContainerName(kind_)) +
                               " file failed:  " + r.failure + "\n\nVideo File Smart Split option can not be used." +
                               WriteErrorLine(name, r.writeError);
      ui_.MessageBox(text, Buttons::Ok, Icon::Error);
      MediaLog(job_, text);
    }
    return false;
  }

  // A stream that cannot be encoded again is cut at keyframes: the first
  // cut that moves says so, once.
  void KeyCut(size_t& fs, size_t& fe) {
    if (!source_.copyOnly) return;
    // The end is searched from the moved start, not from the one asked for, because whether the
    // packets copy whole depends on both bounds.
    const size_t keyFs = size_t(KeyCutStart(source_.index, int64_t(fs)));
    const size_t keyFe = size_t(KeyCutEnd(source_.index, int64_t(keyFs), int64_t(fe), job_.editMode));
    if ((keyFs != fs || keyFe != fe) && !warned_) {
      warned_ = true;
      const std::string text = KeyCutWarning(codecName_);
      ui_.MessageBox(text, Buttons::Ok, Icon::Warning);
      MediaLog(job_, text);
    }
    // In a split the end found is a reset frame or the end of the stream, so the next segment can
    // start right there with no frame lost or doubled.
    fs = keyFs;
    fe = keyFe;
  }

  Outcome Stopped() const { return Outcome::Of(aborted_ ? OutcomeKind::Aborted : OutcomeKind::Failed); }

  // The segment's last frame: fe, or the end when under two frames would
  // be left after it.
  size_t SegmentEnd(double stop) const {
    const size_t fe = source_.index.FirstAtOrAfter(stop);
    // Of 100 frames, a stop at frame 99 would leave one, so the segment runs to 100; a stop at 98
    // leaves two and stays. FirstAtOrAfter returns at most the frame count, so the unsigned
    // subtraction cannot wrap.
    return frames() - fe < 2 ? frames() : fe;
  }

  bool PrepareName(const std::string& name) {
    // Only the first segment asks before it overwrites; later ones replace an existing file
    // without a question. A refusal here returns false with failed_ still unset, which is how
    // Split tells it from a failure.
    if (segmentNumber_ == 0) {
      if (!ConfirmFirstSegmentOverwrite(job_, source_.path, name)) return false;
      DeleteFile(name);
    } else if (FileExists(name)) {
      DeleteFile(name);
    }
    ui_.SetStatusLine(name);
    return true;
  }

  // The planned segment through the preview, when the job shows one.
  void OfferPreview(double& start, double& stop) {
    if (!job_.preview) return;
    const AVRational rate = source_.frameRate;
    PreviewRequest req =
        TimedSegmentPreview(source_.path, segmentNumber_, start, stop, av_q2d(rate), source_.width, source_.height);
    // An abort in the preview only sets the event; SplitOne tests it once the range is planned.
    // The chosen times are taken over either way.
    if (ui_.Preview(req) == PreviewResult::Abort) job_.abortEvent.Set();
    start = req.chosenStart;
    stop = req.chosenStop;
  }

  // One segment from fs, two-pass redoing it once; false after a failure.
  bool SplitOne(size_t fs, double start, double& span, double& refined, size_t& fe) {
    const int64_t segmentBytes = int64_t(job_.segmentSizeKB) * 1024;
    const std::string name = BuildSegmentFileName(job_, source_.path, segmentNumber_);
    if (!PrepareName(name)) return false;
    double stop = PlanStop(start, span, duration());
    OfferPreview(start, stop);
    // The preview may have moved the start, so the frame is looked up again from the time and
    // replaces the fs passed in. With the start unchanged, the slack in FirstAtOrAfter finds the
    // same frame.
    fs = source_.index.FirstAtOrAfter(start);
    fe = SegmentEnd(stop);
    KeyCut(fs, fe);
    // Tested before Render creates the file. Both flags are needed: aborted_ makes Stopped report
    // an abort, failed_ starts the cleanup.
    if (job_.AbortRequested()) {
      failed_ = aborted_ = true;
      return false;
    }
    if (!Render(name, fs, fe, false)) return false;
    const int64_t actual = GetFileSize64(name).value;
    const int64_t p = SizeDeviationPercent(segmentBytes, actual);
    // The size can only be judged from the finished file, hence a full render first. Without a
    // positive size there is nothing to refine the span from, and the first render stands.
    if (NeedsSecondPass(job_.twoPass, source_.index.Seconds(fe), duration(), p) && actual > 0) {
      // Copied packets scale with time, so the redo aims closer than an
      // AVI render's, still under the size.
      refined = RefinedSpan(segmentBytes, span, actual, 0.98);
      // The redo keeps its start and moves only the end, which may shift to a keyframe again. Its
      // size is not measured afterwards, so a segment is rendered at most twice.
      fe = SegmentEnd(PlanStop(start, refined, duration()));
      KeyCut(fs, fe);
      DeleteFile(name);
      if (!Render(name, fs, fe, false)) return false;
    }
    return true;
  }

  Outcome Split() {
    const int64_t fileSize = GetFileSize64(source_.path).value;
    const int64_t segmentBytes = int64_t(job_.segmentSizeKB) * 1024;
    double span = PlanRenderSpan(segmentBytes, fileSize, duration(), 0.85);
    ui_.SetProgressRange(0, TruncSeconds(duration()));
    ui_.SetProgressPos(0);
    MediaLog(job_, "ContainerSmartSplit:  Render Span [seconds (truncated)]", TruncSeconds(span));
    const size_t shownFrom = size_t(source_.index.shownFrom);
    // Refuses a span that ends less than two frames after the first shown one while more frames
    // follow. With nothing hidden, an end at frame 1 of 100 is refused, but a source of one frame
    // whose span reaches its end goes through.
    if (source_.index.FirstAtOrAfter(span) < shownFrom + 2 && frames() > source_.index.FirstAtOrAfter(span)) {
      ui_.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
      return Outcome::Of(OutcomeKind::Refused);
    }
    size_t fs = shownFrom;
    double refined = 0;
    while (fs < frames()) {
      // A second pass leaves its span in refined, and the following segments are planned with it
      // from the start; 0 means none has run yet.
      if (job_.twoPass && refined != 0) span = refined;
      size_t fe = fs;
      if (!SplitOne(fs, source_.index.Seconds(fs), span, refined, fe)) {
        // Only a declined overwrite of the first segment gets here with failed_ unset: nothing was
        // rendered, so it counts as a refusal.
        if (segmentNumber_ == 0 && !failed_) return Outcome::Of(OutcomeKind::Refused);
        return Stopped();
      }
      // SplitOne gives back the end it settled on after key cuts and any redo, so the next segment
      // is planned from where the written file stops.
      fs = fe;
      ++segmentNumber_;
    }
    ui_.SetProgressPos(TruncSeconds(duration()));
    ui_.SetPercentLine(Percent(100));
    char amount[64];
    std::snprintf(amount, sizeof amount, "%d  of  %d KB", source_.fileSizeKB, source_.fileSizeKB);
    ui_.SetAmountLine(amount);
    MediaLog(job_, "Smart Container Split Completed - Segments created", segmentNumber_);
    return Finished(Outcome::SplitDone(segmentNumber_, BuildSegmentFileName(job_, source_.path, 0)));
  }

  Outcome Edit() {
    size_t fs = 0, fe = 0;
    if (job_.editByFrame) {
      // Frame numbers count the shown frames.
      const size_t hidden = size_t(source_.index.shownFrom);
      // Index positions include the hidden frames: with 5 of them, frame 10 becomes 15. A negative
      // number gives the first shown frame, as converting a negative double to size_t is
      // undefined.
      const auto shown = [hidden](double n) { return n < 0 ? hidden : size_t(n) + hidden; };
      fs = shown(job_.clipStart);
      fe = shown(job_.clipStop);
    } else {
      // Times need no such shift: hidden frames lie at negative seconds, so 0 finds the first
      // shown frame.
      fs = source_.index.FirstAtOrAfter(job_.clipStart);
      fe = source_.index.FirstAtOrAfter(job_.clipStop);
    }
    if (fs >= frames()) {
      ui_.MessageBox("The specified clip start time is invalid. Start time exceeds clip duration.  ", Buttons::Ok,
                     Icon::Error);
      return Outcome::Of(OutcomeKind::Refused);
    }
    // A stop given as a frame number may lie past the end; one looked up by time cannot.
    fe = std::min(fe, frames());
    // A request for under two frames is left alone, so that it is refused below rather than
    // widened to a whole group. The test below comes after the key cut because that can also pull
    // the end back.
    if (fe >= fs + 2) KeyCut(fs, fe);
    if (fe < fs + 2) {
      ui_.MessageBox(kTooSmall, Buttons::Ok, Icon::Error);
      return Outcome::Of(OutcomeKind::Refused);
    }
    ui_.SetProgressRange(TruncSeconds(source_.index.Seconds(fs)), TruncSeconds(source_.index.Seconds(fe)));
    const std::string name = BuildSegmentFileName(job_, source_.path, 0);
    if (!PrepareName(name)) return Outcome::Of(OutcomeKind::Refused);
    if (!Render(name, fs, fe, true)) return Stopped();
    ui_.SetProgressPos(TruncSeconds(source_.index.Seconds(fe)));
    ui_.SetPercentLine(Percent(100));
    MediaLog(job_, "Smart Edit Completed - Segments created", 1);
    Outcome done = Outcome::SplitDone(1, name);
    // Reports the range actually written, after clamping and key cuts, which may differ from the
    // one asked for.
    done.clip = EditClip{source_.index.Seconds(fs), source_.index.Seconds(fe), int64_t(fe - fs)};
    return Finished(done);
  }

  Outcome Finished(Outcome done) {
    MediaLog(job_, "***********\n\n\n\n");
    // Reached only when the job succeeds, so this class leaves the log files of a refused or
    // failed job in place. Callers must log their last entries before this step, which removes the
    // files or switches logging off.
    if (!job_.logRequested)
      DeleteLogFiles();
    else
      job_.logEnabled = false;
    return done;
  }

  JobRecord& job_;
  FrontEnd& ui_;
  ContainerKind kind_ = ContainerKind::kNone;
  bool navigationPacks_ = false;
  ContainerSource source_;
  // Number of the segment in work, counted from 0 and raised only after it is complete, so at the
  // end of Split it equals the number of segments written.
  int segmentNumber_ = 0;
  bool failed_ = false;
  bool aborted_ = false;
  bool warned_ = false;
  std::string codecName_;
};

}  // namespace

// The splitter is a temporary: its destructor, with any cleanup of partial segments, has run by
// the time the caller gets the outcome.
Outcome RunContainerSmartSplitJob(JobRecord& job, const std::string& sourcePath) {
  return ContainerSplitter(job, sourcePath).Run();
}

}  // namespace tess
