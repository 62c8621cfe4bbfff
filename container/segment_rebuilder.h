#pragma once
// The rebuild engine: reads a standard segment set in order, checks every
// header, block and digest, repairs what it can from the parity segment and
// writes the source file anew.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/segment_format.h"
#include "container/segment_input.h"
#include "job/outcome.h"

namespace tess {

class File;
class FrontEnd;
struct JobRecord;

// What the rebuild finds, reported as it goes (set inspection listens).
class RebuildObserver {
 public:
  enum class Finding { Missing, DamagedHeader, DamagedBlock, Truncated, DigestMismatch, HeaderCrcWrong };
  virtual ~RebuildObserver() = default;
  virtual void SegmentStarted(int64_t segment) = 0;
  virtual void Found(int64_t segment, Finding what, int64_t offset) = 0;
  // The set's parameters as soon as segment 0's header is known.
  virtual void SetParameters(int64_t segmentCount, bool compress, bool raid, bool noParity) = 0;
};

// Decoded-data stages that run beside the reader (hashing, writing).
class OutputPipeline;
class InflatePipeline;
struct SegmentAhead;

class CSegmentRebuilder {
 public:
  // The output file is created by Rebuild. job.ui receives every message.
  CSegmentRebuilder(JobRecord& job, std::string outputPath);
  ~CSegmentRebuilder();
  CSegmentRebuilder(const CSegmentRebuilder&) = delete;
  CSegmentRebuilder& operator=(const CSegmentRebuilder&) = delete;

  // Rebuilds the set; the outcome carries the completion the worker shows.
  tess::Outcome Rebuild(const std::string& basePath);

  // Inspection: no file is written (no output, no recreated segment),
  // messages and questions go to ui instead of job.ui, findings to observer.
  void SetInspection(FrontEnd* ui, RebuildObserver* observer);

  // Outcome of the last Rebuild.
  enum class Outcome { Stopped, CompletedWithErrors, Completed };
  Outcome outcome() const { return outcome_; }

  // Header rules for segment i; may repair header in place from parity.
  bool CheckIndexHeader(IndexHeader& header, int64_t i, bool raid, bool noParity, int64_t n,
                        const std::string& basePath);

  // The set's count and parity flags from segment 0001. found: it carries
  // the current magic.
  struct BackupParameters {
    int64_t n = 0;
    bool raid = false;
    bool noParity = false;
    bool found = false;
  };
  bool ReadBackupParameters(const std::string& basePath, BackupParameters& out);

 private:
  enum class Step { Next, Stop };
  void RebuildSet(const std::string& basePath);
  // One segment: open it (or compute it from parity), check its header,
  // take the set's parameters from segment 0, decode its blocks (repairing
  // damaged ones), recover a missing end and check its digest.
  Step RunSegment(const std::string& basePath, int64_t i);
  Step OpenSegment(const std::string& basePath, int64_t i, const std::string& name);
  Step ReadSegmentHeader(const std::string& basePath, int64_t i, const std::string& name, bool& headerShort);
  Step TakeSetParameters();
  Step ReadBlocks(const std::string& basePath, int64_t i, const std::string& name, bool& endOfSegment);
  // A block whose frame or CRC is wrong, rebuilt from parity in slot.
  Step RepairBlock(const std::string& basePath, int64_t i, const std::string& name, uint8_t* slot, int64_t& got,
                   bool& packed);
  // The segment ended early: the rest comes from parity.
  Step RecoverMissingEnd(const std::string& basePath, int64_t i, const std::string& name);
  Step EndSegment(int64_t i, const std::string& name);
  Step LocateSegment(const std::string& basePath, int64_t i, const std::string& name,
                     std::unique_ptr<SegmentInput>& virtualInput);
  Step ReadFrame(SegmentInput& in, const std::string& name);
  Step Emit(uint8_t* data, int64_t length, bool compressed, uint8_t* slotToRecycle);
  Step TruncatedSegment(const std::string& basePath, int64_t i, const std::string& name);
  void Finish();
  // Gives the finished temporary file its final name (and the mode of the
  // file it replaces). False, message shown, when that fails.
  bool CommitOutput(const std::string& target);
  // Waits for the hashing and writing stages; false (message shown) when
  // a write failed.
  bool SyncOutput();
  // The error box; its text (and the failed call's Status) becomes the
  // failure of the outcome.
  void ShowError(const std::string& text, Status status = Status());
  // The question that asks for a missing segment on removable media; false
  // when the user gives up.
  bool AskToInsert(const std::string& name);
  FrontEnd& ui();
  void Note(int64_t segment, RebuildObserver::Finding what, int64_t offset);

  JobRecord& job_;
  std::string outputPath_;
  std::unique_ptr<File> output_;
  // The output is written under this name beside outputPath_ and renamed
  // at the end, so a rebuild that does not complete leaves any file of
  // that name as it was.
  std::string tempPath_;
  // Where the result went: outputPath_, or NAME.damaged beside a file the
  // user has when the result's MD5 is wrong.
  std::string rebuiltFile_;
  std::unique_ptr<OutputPipeline> pipeline_;
  std::unique_ptr<InflatePipeline> ahead_;
  // The current segment's header as read ahead with its open.
  std::unique_ptr<SegmentAhead> aheadHeader_;
  // The current block as inflated ahead: for payload, into inflated.
  const uint8_t* aheadPayload_ = nullptr;
  uint8_t* aheadInflated_ = nullptr;
  size_t aheadInflatedLength_ = 0;
  int aheadZ_ = 0;

  FrontEnd* inspectUi_ = nullptr;
  RebuildObserver* observer_ = nullptr;
  Outcome outcome_ = Outcome::Stopped;
  tess::Outcome failed_;  // the last error shown, for a rebuild that stops

  // State of one Rebuild.
  int64_t n_ = 1;
  int64_t segment_ = 0;  // the segment being read
  bool compress_ = false, raid_ = false, noParity_ = false;
  uint8_t fileDigest_[16] = {};
  uint32_t totalKB_ = 0;
  IndexHeader header_;
  uint8_t frameBytes_[12] = {};
  uint32_t blockCrc_ = 0;
  int64_t readSize_ = 0;
  bool blockIsCompressed_ = false;
  bool frameDamaged_ = false;  // announces no data, or more than a block holds
  bool frameShort_ = false;    // the file ended inside (or at) the frame
  int64_t position_ = 0;
  int64_t lastGoodEnd_ = 0;
  uint64_t outputTotal_ = 0;
  bool warned_ = false;
  std::unique_ptr<SegmentInput> input_;
  // Segments recreated outside their folder, deleted when the job ends.
  std::vector<std::string> tempSegments_;
};

// The route body: rebuild job.rebuildBasePath into job.rebuildOutputPath.
tess::Outcome RunRebuildJob(JobRecord& job);

}  // namespace tess
