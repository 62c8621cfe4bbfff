#pragma once
// DVR-MS smart split and edit: a recording is cut by time into segments
// that are themselves recordings, copied by our ASF copier without
// recompression. A progress thread watches each copy and cancels it on abort.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/outcome.h"
#include "media_core/asf_copier.h"
#include "platform/event.h"

namespace tess {

struct JobRecord;

// The media facts of the DVR-MS job that the progress thread reads.
struct DvrMsMediaInfo {
  double duration = 0.0;  // seconds, preroll excluded
  int64_t fileSizeKB = 0;
  double frameRate = 0.0;
  double segmentStart = 0.0;  // start of the segment being made, seconds
  int pictureArea = 0;        // stays 0 for DVR-MS
  int pictureHeight = 0;
  int pictureWidth = 0;
};

// The one process-wide record, written by the worker and read by the
// progress thread; every access takes its lock.
class SharedDvrMsMediaInfo {
 public:
  DvrMsMediaInfo Load() const;
  void Store(const DvrMsMediaInfo& info);
  void SetSegmentStart(double start);

 private:
  mutable std::mutex mutex_;
  DvrMsMediaInfo info_;
};
SharedDvrMsMediaInfo& DvrMsMediaInfoRecord();

class CDvrMsSmartSplitter {
 public:
  explicit CDvrMsSmartSplitter(JobRecord& job);
  // After a failure or an abort, deletes segments 0..segmentNumber.
  virtual ~CDvrMsSmartSplitter();
  CDvrMsSmartSplitter(const CDvrMsSmartSplitter&) = delete;
  CDvrMsSmartSplitter& operator=(const CDvrMsSmartSplitter&) = delete;

  Outcome SmartSplitDVRMSFile();
  // Seconds, or frame numbers with job.editByFrame.
  Outcome SmartEditDVRMSFile(double clipStart, double clipStop);

  // One segment's copy: with a byte limit, the stop may move earlier
  // (limited); what was dropped in it is added to drops_.
  struct SegmentCopy {
    int64_t byteLimit = 0;
    bool limited = false;
    double stop = 0.0;  // seconds, where the copy really stopped when limited
    size_t keyFrames = 0;
    bool toEnd = false;  // the copy ran to the source's end
  };
  bool Render_DVRMS_Segment(const std::string& source, const std::string& segmentName, int segment, double start,
                            double stop, SegmentCopy* copy = nullptr);
  int RecCompProgressThread(CAsfRangeCopier* composition);
  void StopRecCompProgress();

  std::string sourcePath;

 private:
  // What the header says besides the media facts.
  struct StreamFacts {
    int videos = 0, audios = 0;
    bool encrypted = false;
    int64_t preroll = 0;  // ms
  };
  bool CommonStart(DvrMsMediaInfo& info, StreamFacts& facts);
  // The length from the packets present when the header's runs past them.
  void PlanFromRealPackets(const std::string& prefix, DvrMsMediaInfo& info, const StreamFacts& facts);
  // Copies segment name from start on, to stop or, when shorter, as much
  // as fits segmentBytes; stop becomes where the copy stopped (duration
  // when it ran to the end).
  bool RenderFitting(const std::string& name, double start, double& stop, int64_t segmentBytes, double duration);
  // The warning that damaged packets were dropped, after the last segment.
  void ReportDrops(const std::string& prefix);
  // The overwrite question for segment 0; false when the user keeps the file.
  bool PrepareSegmentName(const std::string& name, int segment);
  Outcome EndFailed();
  void Log(const std::string& text, int64_t value);
  void LogText(const std::string& text);
  // The frame rate, picture size, stream counts and encryption lines.
  void LogStreamFacts(const std::string& prefix, const DvrMsMediaInfo& info, const StreamFacts& facts);

  JobRecord& job_;
  std::thread progressThread_;
  int segmentNumber_ = 0;
  bool failed_ = false;
  std::vector<AsfDrop> drops_;
  // The source as the planning read it, for every copy of the job; null
  // when it could not be read (each copy then says why).
  std::shared_ptr<const AsfContent> content_;
  std::unique_ptr<Event> stopEvent_;
};

// The worker's route: split, or edit when job.editMode.
Outcome RunDvrMsSmartSplit(JobRecord& job, const std::string& sourcePath);

}  // namespace tess
