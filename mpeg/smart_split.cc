#include "mpeg/smart_split.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/core/job_record.h"
#include "app/core/log.h"
#include "app/core/worker.h"
#include "container/segment_set.h"
#include "media/media_services.h"
#include "mpeg/block_reader.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/cut_point.h"
#include "mpeg/header_rewrite.h"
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

// The analysis phase: fixes every cut. False when the job has ended.
bool PlanCuts(MpegScanContext& ctx, const std::string& path, int64_t fileSize, int64_t segmentSize,
              MpegStreamInfo& info) {
  JobRecord& job = ctx.job;
  FrontEnd& ui = *job.ui;
  ui.SetStatusLine("Analyzing MPEG Data Structures...  ");

  ctx.vcdLayout = CheckVCD_Format(ctx, path);
  if (SeekFile64(ctx.input, 0, SeekMethod::Begin) < 0) MpegFatalSeek(ctx, path);
  MpegLogText(ctx, ctx.vcdLayout ? "++  VCD format file" : "++  NOT a VCD format file");
  if (!ctx.vcdLayout) {
    int videos = GetSystemHeader(ctx, path);
    if (SeekFile64(ctx.input, 0, SeekMethod::Begin) < 0) MpegFatalSeek(ctx, path);
    if (videos == 0) {
      EndAnalysis(ctx, "ERROR:\n\nMPEG file does not contain any video streams.\nSmart Split option cannot be used.");
      return false;
    }
    if (videos >= 2) {
      EndAnalysis(ctx,
                  "ERROR:\n\nMPEG file contains more than one video stream.\nSmart Split option cannot be used.");
      return false;
    }
  }
  if (!GetMPEG_compression_data(ctx, path, info)) {
    EndAnalysis(ctx, "");
    return false;
  }
  if (SeekFile64(ctx.input, 0, SeekMethod::Begin) < 0) MpegFatalSeek(ctx, path);
  if (job.preview && !IsDirectX8Available()) {
    EndAnalysis(ctx,
                "ERROR:\n\nThe FFmpeg media libraries (libavformat 59 or later) must be installed to use\n"
                "the Preview Split Points option with MPEG-1 files.");
    return false;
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
      return false;
    }
    // A cut must lie after the previous cut's GOP header, so that every
    // segment holds data and the planning always advances.
    const int64_t minPack = ctx.cuts.empty() ? 1 : ctx.cuts.back().gopOffset + 8;
    int64_t target = plannedEnd;
    CutFailure why = CutFailure::None;
    CutWindow w = FindCutWindow(ctx, target, path, minPack, why);
    bool searchingOn = false;
    bool noMoreCuts = false;
    while (!w.ok()) {
      if (why != CutFailure::OnlyBeforeStart && !searchingOn) {
        ShowCutFailure(ctx, why);
        EndAnalysis(ctx, "");
        return false;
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
    if (!FillCutRecord(ctx, w, path, segmentStart)) {
      EndAnalysis(ctx, "");
      return false;
    }
    segmentStart = ctx.cuts.back().packOffset;
  }
  CutRecord end;
  end.packOffset = fileSize + 2;
  end.packHeaderLength = 12;
  ctx.cuts.push_back(end);
  ctx.input.Close();
  return true;
}

}  // namespace

void SmartSplitFile(JobRecord& job, const std::string& path) {
  FrontEnd& ui = *job.ui;
  MpegScanContext ctx(job);  // a fresh context: nothing carries over from another job
  MpegStreamInfo info;

  const int64_t fileSize = GetFileSize64(path);
  const int64_t totalKB = fileSize / 1024;
  ui.SetProgressRange(0, totalKB);
  ui.SetProgressPos(0);
  MpegLog(ctx, "SmartSplitFile: Input filesize [bytes]", fileSize);

  const int64_t segmentSize = int64_t(job.segmentSizeKB) * 1024;
  if (segmentSize < kMiB) {
    ui.MessageBox("User-specified segment size for Smart Mode Split must be greater than 1Mb (1024Kb)", Buttons::Ok,
                  Icon::None);
    return;
  }
  MpegLog(ctx, "SmartSplitFile: User segment size [bytes]", segmentSize);

  ctx.input = File::OpenRead(path, AccessHint::RandomAccess);
  if (!ctx.input.IsOpen()) {
    MpegError(ctx, "ERROR:\n\nUnable to open file:  " + path + "  -  " + GetSystemErrorText());
    return;
  }
  if (!PlanCuts(ctx, path, fileSize, segmentSize, info)) return;

  // Write phase.
  File source = File::OpenRead(path, AccessHint::Sequential);
  if (!source.IsOpen()) {
    MpegError(ctx, "ERROR:\n\nUnable to open file:  " + path + "  -  " + GetSystemErrorText());
    DeleteVcdHeaderFile(ctx);
    return;
  }
  const std::string firstName = BuildSegmentFileName(job, path, 0);
  if (FileExists(firstName)) {
    Answer a = ui.MessageBox(
        "A file with the same name as the first split segment\nalready exists in the Destination Directory.\n\n"
        "Do you want to overwrite this file?\n\n" + firstName + "\n",
        Buttons::YesNo, Icon::Error, DefaultButton::Second);
    if (a == Answer::No) {
      source.Close();
      DeleteVcdHeaderFile(ctx);
      return;
    }
  }
  int segmentNumber = 0;
  std::string segmentName = firstName;
  File segment = File::Create(segmentName);
  if (!segment.IsOpen()) {
    const std::string message = "ERROR:\n\nUnable to open file segment:  " + segmentName + "  -  " +
                                GetSystemErrorText() + "\n\nApplication will now be terminated";
    // No segment exists yet, but the process ends: the VCD header file
    // must not stay behind beside the source.
    DeleteVcdHeaderFile(ctx);
    ReportFatalIoError(job, segmentName, message, &source, nullptr, "", 0, true);
    return;
  }
  ctx.source = &source;
  ctx.segment = &segment;
  ui.SetStatusLine(segmentName);
  MpegLog(ctx, "++  Currently working segment number", 0);

  uint8_t* buf = ctx.buffer.data();
  auto fatalWrite = [&] {
    ReportFatalIoError(job, segmentName, "", &source, &segment, path, segmentNumber, true);
  };
  size_t cutIndex = 0;
  int64_t limit = ctx.cuts[0].packOffset;
  int64_t totalRead = 0;
  int64_t doneKB = 0;
  bool needHeaders = false;
  size_t readSize = size_t(NextBlockSize(limit, 0, kMiB));
  // The read-ahead has its own handle, so that closing the source on a
  // fatal error never pulls the descriptor from under the reader.
  File readHandle = source.Duplicate();
  if (!readHandle.IsOpen()) {
    ReportFatalIoError(job, path, "", &source, &segment, path, segmentNumber, true);
    return;
  }
  std::vector<int64_t> limits;
  for (const CutRecord& cut : ctx.cuts) limits.push_back(cut.packOffset);
  BlockReader reader(readHandle, std::move(limits), fileSize, size_t(kMiB));
  if (!reader.Start()) {
    ReportFatalIoError(job, path,
                       "ERROR:\n\nUnable to allocate memory for operation!\n\nApplication will now be terminated",
                       &source, &segment, path, segmentNumber, true);
    return;
  }
  for (;;) {
    BlockReader::Block block;
    if (!reader.Next(totalRead, readSize, block)) {
      ReportFatalIoError(job, path, "", &source, &segment, path, segmentNumber, true);
      return;
    }
    const int64_t got = int64_t(block.got);
    if (got == 0) break;
    if (job.AbortRequested()) {
      source.Close();
      segment.Close();
      DeletePartialSegments(job, path, segmentNumber);
      return;
    }
    totalRead += got;
    const bool atEnd = size_t(got) < readSize || totalRead >= fileSize;
    if (!needHeaders) {
      if (!segment.Write(block.data, size_t(got))) {
        fatalWrite();
        return;
      }
    } else {
      std::memcpy(buf, block.data, size_t(got));
      const int64_t start = WriteMPEG_headers(ctx, size_t(got), path, segmentNumber - 1, info);
      needHeaders = false;
      if (start < 0) {
        source.Close();
        segment.Close();
        DeletePartialSegments(job, path, segmentNumber);
        return;
      }
      if (ctx.segmentWriteFailed) {
        fatalWrite();
        return;
      }
      if (got > start && !segment.Write(buf + start, size_t(got - start))) {
        fatalWrite();
        return;
      }
      // Where the following blocks of this segment land, for their layout.
      // Always given, as the reader waits for it; it only steers alignment.
      const off_t written = ::lseek(segment.fd(), 0, SEEK_CUR);
      reader.SetSegmentBase(segmentNumber, (written >= 0 ? int64_t(written) : 0) - totalRead);
    }
    if (atEnd) break;
    if (totalRead >= limit) {
      static const uint8_t kEnd[4] = {0x00, 0x00, 0x01, 0xB9};
      if (!segment.Write(kEnd, 4) || !segment.Close()) {
        fatalWrite();
        return;
      }
      ++segmentNumber;
      ++cutIndex;
      limit = cutIndex < ctx.cuts.size() ? ctx.cuts[cutIndex].packOffset : fileSize + 2;
      needHeaders = true;
      segmentName = BuildSegmentFileName(job, path, segmentNumber);
      ui.SetStatusLine(segmentName);
      MpegLog(ctx, "++  Currently working segment number", segmentNumber);
      segment = File::Create(segmentName);
      if (!segment.IsOpen()) {
        ReportFatalIoError(job, segmentName,
                           "ERROR:\n\nUnable to open file segment:  " + segmentName + "  -  " +
                               GetSystemErrorText() + "\n\nApplication will now be terminated",
                           &source, nullptr, path, segmentNumber - 1, true);
        return;
      }
    }
    doneKB += got / 1024;
    ShowProgressKB(ui, doneKB, totalKB);
    readSize = size_t(NextBlockSize(limit, totalRead, kMiB));
  }
  source.Close();
  if (!segment.Close()) {
    fatalWrite();
    return;
  }
  ShowProgressDone(ui, totalKB);

  if (ctx.vcdLayout) DeleteVcdHeaderFile(ctx);
  const int segments = segmentNumber + 1;
  MpegLog(ctx, "Smart Split Completed - Segments created", segments);
  MpegLogText(ctx, "***********\n\n\n\n");
  if (!job.logRequested)
    DeleteLogFiles();
  else
    job.logEnabled = false;

  if (job.autoRun) {
    FinishUnattendedSplit(job, segments, firstName);
  } else {
    ui.Beep(BeepKind::Default);
    ui.SplitComplete(segments, firstName);
  }
}

}  // namespace tess
