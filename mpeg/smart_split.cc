#include "mpeg/smart_split.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "container/messages.h"
#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/log.h"
#include "job/outcome.h"
#include "mpeg/block_reader.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/cut_point.h"
#include "mpeg/header_rewrite.h"
#include "mpeg/messages.h"
#include "mpeg/mpeg_context.h"
#include "mpeg/structure_scan.h"
#include "platform/file_util.h"

namespace tess {
namespace {

constexpr int64_t kMiB = 1048576;

void DeleteVcdHeaderFile(MpegScanContext& ctx) {
  if (ctx.vcdHeaderPath.empty()) return;
  DeleteFile(ctx.vcdHeaderPath);
  if (ctx.job.intermediateFile == ctx.vcdHeaderPath) ctx.job.intermediateFile.clear();
  ctx.vcdHeaderPath.clear();
}

// Ends the job before anything is written: message (stop icon) when given,
// the VCD header file removed, the source closed.
void EndAnalysis(MpegScanContext& ctx, const std::string& message) {
  if (!message.empty()) MpegError(ctx, message);
  DeleteVcdHeaderFile(ctx);
  ctx.input.Close();
}

// Damage next to the cut just planned is counted for the warning at the
// end: in its window from its pack on, or after its GOP header up to the
// sound GOP header that the search would have taken.
MpegStatus NoteCutDamage(MpegScanContext& ctx, const CutWindow& window, int64_t target, const std::string& path) {
  int64_t at = window.damageAt;
  if (at < 0) {
    const MpegResult<int64_t> after = DamageAfterCut(ctx, ctx.cuts.back(), target, path);
    if (!after.ok()) return after.status;
    at = after.value;
  }
  if (at < 0) return {};
  MpegLog(ctx, "SmartSplitFile: Damage next to the cut [ondisk]", at);
  if (ctx.damagedCuts++ == 0) ctx.firstDamageAt = at;
  return {};
}

// The analysis phase: fixes every cut. False when the job has ended: after
// its message, or with the fatal error for the driver to show.
MpegResult<bool> PlanCuts(MpegScanContext& ctx, const std::string& path, int64_t fileSize, int64_t segmentSize,
                          MpegStreamInfo& info, const std::function<bool()>& previewAvailable) {
  JobRecord& job = ctx.job;
  FrontEnd& ui = *job.ui;
  ui.SetStatusLine("Analyzing MPEG Data Structures...  ");

  MpegResult<bool> vcd = CheckVCD_Format(ctx, path);
  if (!vcd.ok()) return vcd;
  ctx.vcdLayout = vcd.value;
  if (MpegStatus seek = SeekInput(ctx, path, 0); !seek.ok()) return {false, seek};
  MpegLogText(ctx, ctx.vcdLayout ? "++  VCD format file" : "++  NOT a VCD format file");
  if (!ctx.vcdLayout) {
    const MpegResult<int> videos = GetSystemHeader(ctx, path);
    if (!videos.ok()) return {false, videos.status};
    if (MpegStatus seek = SeekInput(ctx, path, 0); !seek.ok()) return {false, seek};
    if (videos.value == 0) {
      EndAnalysis(ctx, "ERROR:\n\nMPEG file does not contain any video streams.\nSmart Split option cannot be used.");
      return {false, {}};
    }
    if (videos.value >= 2) {
      EndAnalysis(ctx, "ERROR:\n\nMPEG file contains more than one video stream.\nSmart Split option cannot be used.");
      return {false, {}};
    }
  }
  if (!GetMPEG_compression_data(ctx, path, info)) {
    EndAnalysis(ctx, "");
    return {false, {}};
  }
  if (MpegStatus seek = SeekInput(ctx, path, 0); !seek.ok()) return {false, seek};
  if (job.preview && !(previewAvailable && previewAvailable())) {
    EndAnalysis(ctx,
                "ERROR:\n\nThe FFmpeg media libraries (libavformat 59 or later) must be installed to use\n"
                "the Preview Split Points option with MPEG-1 files.");
    return {false, {}};
  }

  int64_t segmentStart = 0;
  for (int k = 0; segmentStart + segmentSize < fileSize || (job.preview && k == 0); ++k) {
    MpegLog(ctx, "++  Currently analyzing segment number", k);
    int64_t plannedEnd = std::min(segmentStart + segmentSize, fileSize);
    if (job.preview) {
      PreviewRequest req;
      req.mpegMode = true;
      req.streamBufferSource = false;
      req.pictureWidth = info.width;
      req.pictureHeight = info.height;
      req.pictureArea = info.width * info.height;
      req.segmentIndex = k;
      req.sourcePath = path;
      req.startOffset = segmentStart;
      req.plannedEndOffset = plannedEnd;
      req.chosenEndOffset = plannedEnd;
      req.frameRate = info.frameRate;
      if (ui.Preview(req) == PreviewResult::Abort) job.abortEvent.Set();
      // An end outside the segment cannot be cut at.
      plannedEnd = std::clamp(req.chosenEndOffset, segmentStart, fileSize);
    }
    if (job.AbortRequested()) {
      EndAnalysis(ctx, "");
      return {false, {}};
    }
    // A cut must lie after the previous cut's GOP header, so that every
    // segment holds data and the planning always advances.
    const int64_t minPack = ctx.cuts.empty() ? 1 : ctx.cuts.back().gopOffset + 8;
    int64_t target = plannedEnd;
    CutFailure why = CutFailure::None;
    MpegResult<CutWindow> w = FindCutWindow(ctx, target, path, minPack, why);
    bool searchingOn = false;
    bool noMoreCuts = false;
    while (!w.value.ok()) {
      if (!w.ok()) return {false, w.status};
      if (why != CutFailure::OnlyBeforeStart && !searchingOn) {
        ShowCutFailure(ctx, why);
        EndAnalysis(ctx, "");
        return {false, {}};
      }
      // Every acceptable pair lay at or before the segment's start: look
      // further on, one megabyte at a time, up to the end of the file.
      if (target >= fileSize) {
        noMoreCuts = true;
        break;
      }
      searchingOn = true;
      target += kMiB;
      w = FindCutWindow(ctx, target, path, minPack, why);
    }
    if (noMoreCuts) {
      MpegLogText(ctx, "SmartSplitFile: No further cut point - the rest of the file is the last segment");
      break;
    }
    MpegResult<bool> filled = FillCutRecord(ctx, w.value, path, segmentStart);
    if (!filled.ok()) return filled;
    if (!filled.value) {
      EndAnalysis(ctx, "");
      return {false, {}};
    }
    if (MpegStatus noted = NoteCutDamage(ctx, w.value, target, path); !noted.ok()) return {false, noted};
    segmentStart = ctx.cuts.back().packOffset;
  }
  CutRecord end;
  end.packOffset = fileSize + 2;
  end.packHeaderLength = 12;
  ctx.cuts.push_back(end);
  ctx.input.Close();
  return {true, {}};
}

// The write phase: copies the source into its segments at the planned cuts;
// every segment after the first starts with the headers a player needs and
// every one but the last ends with the end code.
class SegmentWriter {
 public:
  SegmentWriter(MpegScanContext& ctx, const std::string& path, int64_t fileSize, const MpegStreamInfo& info)
      : ctx_(ctx), job_(ctx.job), ui_(*ctx.job.ui), path_(path), fileSize_(fileSize), info_(info) {}

  Outcome Run() {
    if (auto end = OpenOutput()) return *end;
    if (auto end = StartReader()) return *end;
    if (auto end = CopySegments()) return *end;
    return Finish();
  }

 private:
  using Stop = std::optional<Outcome>;  // set when the job ends there

  int64_t totalKB() const { return fileSize_ / 1024; }

  // The source, the overwrite question and the first segment.
  Stop OpenOutput() {
    source_ = File::OpenRead(path_, AccessHint::Sequential);
    if (!source_.IsOpen()) {
      MpegError(ctx_, MpegSourceOpenFailed(path_, errno));
      DeleteVcdHeaderFile(ctx_);
      return Outcome::Of(OutcomeKind::Failed);
    }
    firstName_ = BuildSegmentFileName(job_, path_, 0);
    if (!ConfirmFirstSegmentOverwrite(job_, path_, firstName_)) {
      source_.Close();
      DeleteVcdHeaderFile(ctx_);
      return Outcome::Of(OutcomeKind::Refused);
    }
    segmentName_ = firstName_;
    segment_ = File::Create(segmentName_);
    if (!segment_.IsOpen()) {
      const std::string message = MpegSegmentOpenFailed(segmentName_, errno);
      // No segment exists yet, but the process ends: the VCD header file
      // must not stay behind beside the source.
      DeleteVcdHeaderFile(ctx_);
      ReportFatalIoError(job_, segmentName_, message, &source_, nullptr, "", 0);
      return Outcome::Fatal();
    }
    ctx_.source = &source_;
    ctx_.segment = &segment_;
    ui_.SetStatusLine(segmentName_);
    MpegLog(ctx_, "++  Currently working segment number", 0);
    segmentEnd_ = ctx_.cuts[0].packOffset;
    readSize_ = size_t(NextBlockSize(segmentEnd_, 0, kMiB));
    return std::nullopt;
  }

  // The read-ahead has its own handle, so that closing the source on a
  // fatal error never pulls the descriptor from under the reader.
  Stop StartReader() {
    readHandle_ = source_.Duplicate();
    if (!readHandle_.IsOpen()) return FatalOnSource("");
    std::vector<int64_t> limits;
    for (const CutRecord& cut : ctx_.cuts) limits.push_back(cut.packOffset);
    reader_ = std::make_unique<BlockReader>(readHandle_, std::move(limits), fileSize_, size_t(kMiB));
    if (!reader_->Start())
      return FatalOnSource("ERROR:\n\nUnable to allocate memory for operation!\n\nApplication will now be terminated");
    return std::nullopt;
  }

  Stop CopySegments() {
    for (;;) {
      BlockReader::Block block;
      if (!reader_->Next(totalRead_, readSize_, block)) return FatalOnSource("");
      const int64_t got = int64_t(block.got);
      // The source was cut short by another program after the plan: the
      // segments would hold less than it did.
      if (got < int64_t(readSize_) && totalRead_ + got < fileSize_) return FatalOnSource(SplitSourceShrunk(path_));
      if (got == 0) return std::nullopt;
      if (job_.AbortRequested()) return Abandon(OutcomeKind::Aborted);
      totalRead_ += got;
      const bool atEnd = size_t(got) < readSize_ || totalRead_ >= fileSize_;
      if (auto end = headersDue_ ? WriteSegmentHead(block) : WriteBlock(block.data, size_t(got))) return end;
      if (atEnd) return std::nullopt;
      if (totalRead_ >= segmentEnd_) {
        if (auto end = StartNextSegment()) return end;
      }
      doneKB_ += got / 1024;
      ShowProgressKB(ui_, doneKB_, totalKB());
      readSize_ = size_t(NextBlockSize(segmentEnd_, totalRead_, kMiB));
    }
  }

  Stop WriteBlock(const uint8_t* data, size_t size) {
    if (!segment_.Write(data, size)) return FatalWrite();
    return std::nullopt;
  }

  // The first block of a segment after the first: the headers it lacks,
  // then the block from its GOP header on.
  Stop WriteSegmentHead(const BlockReader::Block& block) {
    const size_t got = block.got;
    uint8_t* buf = ctx_.buffer.data();
    std::memcpy(buf, block.data, got);
    const MpegResult<int64_t> head = WriteMPEG_headers(ctx_, got, path_, segmentNumber_ - 1, info_);
    headersDue_ = false;
    // The header writer shows nothing of a fatal error: it is reported here.
    if (!head.ok()) return FatalOnSource(head.status.message());
    const int64_t start = head.value;
    if (start < 0) return Abandon(OutcomeKind::Failed);
    if (ctx_.segmentWriteFailed) return FatalWrite();
    if (int64_t(got) > start) {
      if (auto end = WriteBlock(buf + start, got - size_t(start))) return end;
    }
    // Where the following blocks of this segment land, for their layout.
    // Always given, as the reader waits for it; it only steers alignment.
    const off_t written = ::lseek(segment_.fd(), 0, SEEK_CUR);
    reader_->SetSegmentBase(segmentNumber_, (written >= 0 ? int64_t(written) : 0) - totalRead_);
    return std::nullopt;
  }

  // Ends the current segment with the end code and creates the next.
  Stop StartNextSegment() {
    static const uint8_t kEnd[4] = {0x00, 0x00, 0x01, 0xB9};
    if (!segment_.Write(kEnd, 4) || !segment_.Close()) return FatalWrite();
    ++segmentNumber_;
    ++cutIndex_;
    segmentEnd_ = cutIndex_ < ctx_.cuts.size() ? ctx_.cuts[cutIndex_].packOffset : fileSize_ + 2;
    headersDue_ = true;
    segmentName_ = BuildSegmentFileName(job_, path_, segmentNumber_);
    ui_.SetStatusLine(segmentName_);
    MpegLog(ctx_, "++  Currently working segment number", segmentNumber_);
    segment_ = File::Create(segmentName_);
    if (!segment_.IsOpen()) {
      ReportFatalIoError(job_, segmentName_, MpegSegmentOpenFailed(segmentName_, errno), &source_, nullptr, path_,
                         segmentNumber_ - 1);
      return Outcome::Fatal();
    }
    return std::nullopt;
  }

  Outcome Finish() {
    source_.Close();
    if (!segment_.Close()) return *FatalWrite();
    ShowProgressDone(ui_, totalKB());

    if (ctx_.vcdLayout) DeleteVcdHeaderFile(ctx_);
    WarnDamagedCuts();
    const int segments = segmentNumber_ + 1;
    MpegLog(ctx_, "Smart Split Completed - Segments created", segments);
    MpegLogText(ctx_, "***********\n\n\n\n");
    if (!job_.logRequested)
      DeleteLogFiles();
    else
      job_.logEnabled = false;
    return Outcome::SplitDone(segments, firstName_);
  }

  // Damage next to a cut hides the GOP headers in it, and the cut moves to
  // a sound one before: pictures a sound file would keep are lost there.
  void WarnDamagedCuts() {
    if (ctx_.damagedCuts == 0) return;
    const int n = ctx_.damagedCuts;
    ui_.MessageBox("WARNING:\n\nThe source file is damaged: " + std::to_string(n) +
                       (n == 1 ? " cut lies" : " cuts lie") + " next to damage, the first at byte " +
                       std::to_string(ctx_.firstDamageAt) +
                       ".\nA cut is made only at a sound GOP header, so the segments may hold fewer pictures than "
                       "the source.",
                   Buttons::Ok, Icon::Warning);
  }

  // The job ends without a fatal error: the segments so far are removed.
  Outcome Abandon(OutcomeKind kind) {
    source_.Close();
    segment_.Close();
    DeletePartialSegments(job_, path_, segmentNumber_);
    return Outcome::Of(kind);
  }
  // A read or write failure: reported, the partial output removed, and the
  // process ends.
  Stop FatalOnSource(const std::string& message) {
    ReportFatalIoError(job_, path_, message, &source_, &segment_, path_, segmentNumber_);
    return Outcome::Fatal();
  }
  Stop FatalWrite() {
    ReportFatalIoError(job_, segmentName_, "", &source_, &segment_, path_, segmentNumber_);
    return Outcome::Fatal();
  }

  MpegScanContext& ctx_;
  JobRecord& job_;
  FrontEnd& ui_;
  const std::string& path_;
  const int64_t fileSize_;
  const MpegStreamInfo& info_;

  File source_;
  File readHandle_;
  std::unique_ptr<BlockReader> reader_;
  File segment_;
  std::string firstName_;
  std::string segmentName_;
  int segmentNumber_ = 0;
  size_t cutIndex_ = 0;
  int64_t segmentEnd_ = 0;  // source offset where the current segment ends
  int64_t totalRead_ = 0;
  int64_t doneKB_ = 0;
  size_t readSize_ = 0;
  bool headersDue_ = false;  // the next block starts a segment after the first
};

}  // namespace

Outcome SmartSplitFile(JobRecord& job, const std::string& path, const std::function<bool()>& previewAvailable) {
  FrontEnd& ui = *job.ui;
  MpegScanContext ctx(job);  // a fresh context: nothing carries over from another job
  MpegStreamInfo info;

  const int64_t fileSize = GetFileSize64(path).value;
  ui.SetProgressRange(0, fileSize / 1024);
  ui.SetProgressPos(0);
  MpegLog(ctx, "SmartSplitFile: Input filesize [bytes]", fileSize);

  const int64_t segmentSize = int64_t(job.segmentSizeKB) * 1024;
  if (segmentSize < kMiB) {
    ui.MessageBox("User-specified segment size for Smart Mode Split must be greater than 1Mb (1024Kb)", Buttons::Ok,
                  Icon::None);
    return Outcome::Of(OutcomeKind::Refused);
  }
  MpegLog(ctx, "SmartSplitFile: User segment size [bytes]", segmentSize);

  ctx.input = File::OpenRead(path, AccessHint::RandomAccess);
  if (!ctx.input.IsOpen()) {
    MpegError(ctx, MpegSourceOpenFailed(path, errno));
    return Outcome::Of(OutcomeKind::Failed);
  }
  const MpegResult<bool> planned = PlanCuts(ctx, path, fileSize, segmentSize, info, previewAvailable);
  if (!planned.ok()) {
    // The scans show nothing of a fatal error: here its message, then the
    // input and the VCD header file go, and the process ends.
    EndAnalysis(ctx, planned.status.message());
    return Outcome::Fatal();
  }
  if (!planned.value) return Outcome::Of(OutcomeKind::Failed);

  return SegmentWriter(ctx, path, fileSize, info).Run();
}

}  // namespace tess
