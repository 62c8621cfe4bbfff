#pragma once
// The parity segment of a standard set: the byte-wise XOR of all data
// segments. CRaidParity is the engine object of one parity operation (the
// creation here, and the reconstructions and repairs of a rebuild); a fresh
// one is made for every operation.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "container/segment_format.h"
#include "container/split_pipeline.h"
#include "job/frontend.h"
#include "platform/file.h"
#include "platform/thread_annotations.h"

namespace tess {

struct JobRecord;
class CParityAccumulator;

inline constexpr int kMaxParitySegments = 2000;
inline constexpr size_t kParityChunkSize = 10485760;  // 10 MiB

// A ^= B over n bytes.
void XorInto(uint8_t* a, const uint8_t* b, size_t n);

// Raises the soft limit on open files (as far as the hard limit allows) so
// that a parity operation can hold the given number of files at once.
void EnsureOpenFileLimit(int64_t files);

class CRaidParity {
 public:
  struct OpenEntry {
    File file;
    int number = 0;
    bool eof = false;  // a read returned fewer bytes than asked
  };

  explicit CRaidParity(JobRecord& job);
  // Closes every file; deletes outputToDelete when deleteOnFailure is set.
  ~CRaidParity();
  CRaidParity(const CRaidParity&) = delete;
  CRaidParity& operator=(const CRaidParity&) = delete;

  // Writes the parity segment N of the set of sourcePath, whose N data
  // segments are at most M bytes long. Shows its own messages.
  bool CreateParitySegment(const std::string& sourcePath, int segmentCount, int64_t maxLength);
  // The same result from a parity file XORed while the split ran: acc must
  // have been given every data segment. finalHeaders are the headers of
  // segments 0 and 1 after the final header pass.
  bool CompleteParitySegment(CParityAccumulator& acc, const std::string& sourcePath, int segmentCount,
                             int64_t maxLength, const IndexHeader finalHeaders[2]);

  // After CompleteParitySegment from acc: corrects acc's extra rows for the
  // final headers, appends their trailers and names them segments N+1 up
  // to N+K-1. False after a warning when they cannot be made; the set
  // keeps its parity segment then.
  bool CompleteRecoverySegments(CParityAccumulator& acc, const std::string& sourcePath, int segmentCount,
                                int64_t maxLength, const IndexHeader finalHeaders[2], const uint8_t fileDigest[16]);

  // Building blocks for the recoveries -----------------------------------
  // Buffers A and B of size bytes each, 32-byte aligned.
  bool AllocateBuffers(size_t size);
  uint8_t* bufferA() { return a_.data(); }
  uint8_t* bufferB() { return b_.data(); }
  size_t bufferSize() const { return a_.size(); }
  // Opens an existing segment for reading (random-access hint) and appends
  // its entry. False with errno set.
  bool OpenSource(const std::string& name, int number);
  // Creates (replacing) the output file, records it in outputToDelete and
  // appends its entry. False with errno set.
  bool CreateOutput(const std::string& name, int number);
  // The same under a unique temporary name, prefix and six characters;
  // with finalName, made as the output that later takes that name
  // (File::CreateTempFor).
  bool CreateTempOutput(const std::string& prefix, int number, const std::string& finalName = {});
  // Buffer A = XOR of the next k bytes of every entry but the output, read
  // in table order from each file's position. An ended source gives zeros;
  // a short read zero-fills the rest and marks the entry ended. Returns -1,
  // or the table index of the entry whose read failed (errno set).
  int XorChunk(size_t k);
  // Writes k bytes of buffer A to the output. False with errno set.
  bool WriteOutput(size_t k);
  std::vector<OpenEntry>& table() { return table_; }
  int outputIndex() const { return output_index_; }
  JobRecord& job() { return job_; }

  std::string outputToDelete;
  std::string alternateDirectory;
  bool deleteOnFailure = false;

 private:
  void ShowError(const std::string& text, Icon icon = Icon::Error);
  bool CheckLimits(int segmentCount);
  void ShowStart(const std::string& parityName, int64_t maxKB);

  JobRecord& job_;
  AlignedBuffer a_;
  AlignedBuffer b_;
  std::vector<OpenEntry> table_;
  int output_index_ = -1;
};

// XORs each finished data segment into a parity file while the split goes
// on, on its own thread, which gathers closed segments into batches (read
// back from the page cache) and encodes each on a pool. The file starts
// under a temporary name beside the segments; CompleteParitySegment corrects its first 1024 bytes for the
// final headers and gives it the parity segment's name. Destruction stops
// the thread and removes the temporary file unless it was taken.
class CParityAccumulator : public SegmentCloseListener {
 public:
  enum class FailKind { None, Memory, Create, OpenSource, ReadSource, WriteParity };

  CParityAccumulator() = default;
  ~CParityAccumulator() override;

  // Creates the temporary file in directory (ending with '/', or empty for
  // the current directory) and starts the thread. A failure is kept and
  // reported by CompleteParitySegment.
  // With rows > 1 it also builds rows 1..rows-1 of the recovery code in
  // more temporary files (the extra recovery segments).
  void Start(const std::string& directory, int rows = 1);
  void SegmentClosed(int number, const std::string& name, int64_t length) override;
  // Stops the thread and deletes the file.
  void Cancel();
  // Every data segment has been given: the last batch need not wait for
  // more. WaitIdle implies it.
  void AllGiven();

  // Waits until every segment given so far has been XORed, or until a
  // failure, or until timeout. True when finished.
  bool WaitIdle(int timeoutMs);
  // Segments XORed so far.
  int processed();

  // What the thread built. The parity file stays where it is (and is
  // deleted by Cancel) until Taken.
  struct Result {
    FailKind fail = FailKind::None;
    std::string failName;
    int failErr = 0;
    File parity;  // under its temporary name
    int64_t parityLength = 0;
    uint8_t seenHeaders[2][kIndexHeaderSize] = {};
  };
  // Stops the thread and hands over its result; call once WaitIdle is true.
  Result Finish();
  // The temporary file now has its final name.
  void Taken();

  // The extra rows after Finish: files under temporary names, each as long
  // as the parity file. Empty when there are none, or when the set grew
  // past the code's bound (dropped).
  int rows() const { return rows_; }
  // Segment s's first 1024 bytes as they were read (s < 2).
  const uint8_t* seenHeader(int s) const { return seen_headers_[s]; }
  bool rowsDropped() const { return rows_dropped_; }
  std::vector<File>& extraRows() { return extra_; }
  // Gives extra row r (1-based) its final name.
  void ExtraTaken(int row);

 private:
  struct Item {
    int number;
    std::string name;
    int64_t length;
  };
  void Loop();
  bool BatchReady() REQUIRES(mutex_);
  // tail: no more segments will come; the split no longer needs a CPU.
  bool ProcessBatch(const std::vector<Item>& batch, bool tail);
  bool MapRows(int64_t length);
  void UnmapRows();
  void DropExtraRows();
  void SetFailure(FailKind kind, const std::string& name, int err);

  Mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> pending_ GUARDED_BY(mutex_);
  int64_t pending_bytes_ GUARDED_BY(mutex_) = 0;
  bool all_given_ GUARDED_BY(mutex_) = false;
  int received_ GUARDED_BY(mutex_) = 0;
  int processed_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> halt_{false};   // stop_, for the encoding pool
  std::atomic<bool> hurry_{false};  // all_given_, for a batch behind the split
  FailKind fail_ GUARDED_BY(mutex_) = FailKind::None;
  std::string fail_name_ GUARDED_BY(mutex_);
  int fail_err_ GUARDED_BY(mutex_) = 0;
  // Set by Start and Taken on the caller's thread.
  std::string temp_path_;
  // The thread's while it runs; Finish hands them over once it has ended.
  File parity_;
  int64_t parity_length_ = 0;
  int rows_ = 1;
  int threads_ = 1;
  int64_t batch_bytes_ = 0;
  bool rows_dropped_ = false;
  std::vector<File> extra_;
  std::vector<std::string> extra_paths_;
  std::vector<uint8_t*> maps_;  // the parity file and each extra row's, mapped
  int64_t mapped_ = 0;
  uint8_t seen_headers_[2][kIndexHeaderSize] = {};
  std::thread thread_;
};

}  // namespace tess
