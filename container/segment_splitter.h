#pragma once
// The splitter engine behind "Standard Split" and "Raw Mode Split".
//
// One object per job: the worker sets sourcePath and rawMode, calls Split
// once and destroys it. Failures and aborts set the delete-on-failure flag;
// destruction then removes segments 0..current.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "job/outcome.h"
#include "platform/file.h"

namespace tess {

struct JobRecord;
class CParityAccumulator;

// How much of the split runs on helper threads. Sequential is the reference
// that the threaded paths must match byte for byte.
struct SplitTuning {
  bool threaded = true;     // reader, writer, compressors and parity on helper threads
  bool copyRange = true;    // raw mode: copy_file_range for each chunk
  int compressThreads = 0;  // 0: one per core, less one for the worker
};

// Builds the standard header of one segment in hdr (zeroed first).
void BuildIndexHeader(IndexHeader& hdr, const std::string& sourcePath, uint32_t totalKB,
                      const uint8_t runningDigest[16], uint64_t segmentLength, bool compress, bool raid);

// Writes the header of a closed standard segment at offset 0 of file. In raw
// mode nothing is written. False when the seek or the write fails.
bool WriteIndexHeader(File& file, bool rawMode, const std::string& sourcePath, uint32_t totalKB,
                      const uint8_t runningDigest[16], uint64_t segmentLength, bool compress, bool raid);

enum class FinalizeResult { Ok, OpenFailed, IoFailed };
// Fills fileDigest, segmentCount and the no-parity flag into segment number
// of the set and recomputes its headerCrc. On failure errno is kept.
// The finished header is returned through finalHeader when given.
FinalizeResult FinalizeIndexHeader(const JobRecord& job, const std::string& sourcePath, int number,
                                   const uint8_t fileDigest[16], uint32_t segmentCount, bool noParity,
                                   IndexHeader* finalHeader = nullptr);

// How a split ends before its set is complete. A failure's text is shown
// by the splitter's EndWith, the one place that shows it.
struct SplitStop {
  OutcomeKind kind = OutcomeKind::Failed;
  std::string text;  // empty: nothing to show
};

class CSegmentSplitter {
 public:
  explicit CSegmentSplitter(JobRecord& job);
  ~CSegmentSplitter();
  CSegmentSplitter(const CSegmentSplitter&) = delete;
  CSegmentSplitter& operator=(const CSegmentSplitter&) = delete;

  std::string sourcePath;
  bool rawMode = false;
  SplitTuning tuning;

  Outcome Split(uint32_t segmentSizeKB);

  // For tests: state after Split.
  int currentSegment() const { return current_segment_; }
  bool deleteOnFailure() const { return delete_on_failure_; }

 private:
  // After the data: the whole-file digest and the count patched into
  // segments 0000 and 0001, then the parity segment (or, when it could not
  // be made and the user keeps the set, the no-parity flag). Set when the
  // job ends there; segmentCount takes in the parity segment.
  std::optional<Outcome> CompleteStandardSet(const uint8_t fileDigest[16],
                                             std::unique_ptr<CParityAccumulator>& parityAcc, bool raid,
                                             int64_t longestSegment, int& segmentCount);
  std::unique_ptr<CParityAccumulator> AccumulateFinishedSet(int segmentCount, int rows);
  // The compressed split with blocks chosen for parallel compression
  // (job.parallelPack); in container/parallel_pack.cc.
  Outcome PackParallel(uint32_t segmentSizeKB);

  // The source's size at the start; the progress runs over its KB from 0.
  int64_t StartProgress() const;
  // The stages before the helpers start; each is set when the job ends there.
  std::optional<Outcome> OpenSource();
  std::optional<Outcome> CreateFirstSegment(const std::string& firstName);
  // Shows the text of stop, if any, and gives its outcome.
  Outcome EndWith(const SplitStop& stop) const;
  // One split from its helpers' start to the completed set (in the .cc).
  class Run;
  // One parallel packing, likewise (in container/parallel_pack.cc).
  class PackLoop;

  JobRecord& job_;
  File source_;
  File segment_;
  AlignedBuffer buffer_;
  int current_segment_ = 0;
  bool delete_on_failure_ = false;
};

// The worker's route: a split of sourcePath by the job's settings.
Outcome RunSegmentSplit(JobRecord& job, const std::string& sourcePath);

}  // namespace tess
