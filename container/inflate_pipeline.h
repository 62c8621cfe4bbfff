#pragma once
// Reading a compressed set ahead of the rebuild loop: a reader thread
// makes the loop's open, header, frame and payload reads in advance, and a
// pool checks each payload's CRC and inflates it. Once the loop has
// followed a segment to its end, the reader goes on into the next segments
// of the set, as the loop would open and read them, within a bounded
// window. The loop takes the answers in order, exactly those the files
// would have given it, so what the rebuild shows, writes and hashes stays
// the same; only the waiting goes. Whenever the loop leaves the plain path
// it drops what was read ahead and reads for itself from where it stands.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/block_inflate.h"
#include "container/segment_format.h"
#include "container/segment_input.h"
#include "platform/file.h"
#include "platform/thread_annotations.h"

namespace tess {

// What a compressed frame asks the loop to read.
struct FrameRead {
  int64_t length = 0;    // payload bytes to read (never above 1 MiB)
  bool packed = false;   // the payload is a zlib stream
  bool damaged = false;  // it announces no data, or more than a block holds
  uint32_t blockCrc = 0;
};
FrameRead ParseCompressedFrame(const uint8_t frame[12]);

// A segment on disk as the rebuild reads it.
class FileSegmentInput : public SegmentInput {
 public:
  explicit FileSegmentInput(File f) : file_(std::move(f)) {}
  int64_t Read(void* buf, size_t n) override { return file_.Read(buf, n); }
  int64_t Seek(int64_t distance, SeekMethod method) override { return file_.Seek(distance, method); }
  int64_t Size() override { return file_.Size(); }

 private:
  File file_;
};

// Where block buffers come from; each holds a stored or an inflated block.
class SlotPool {
 public:
  virtual ~SlotPool() = default;
  virtual uint8_t* Acquire() = 0;  // waits for a free one
  virtual void Recycle(uint8_t* slot) = 0;
};

// One payload read ahead, as the loop receives it.
struct AheadPayload {
  uint8_t* slot = nullptr;  // the loop owns it from here
  int64_t got = 0;          // what the read returned (-1: error, errno in err)
  int err = 0;
  uint32_t crc = 0;             // CRC-32 of the got bytes
  uint8_t* inflated = nullptr;  // the loop owns it too; null when not inflated
  size_t inflatedLength = 0;
  int z = 0;  // zlib's result for inflated (see InflateBlock)
};

// A segment the reader opened ahead: the open's and the header read's
// results, as the loop's own calls would have returned them.
struct SegmentAhead {
  std::unique_ptr<SegmentInput> input;  // null when the open failed
  int openErr = 0;
  // The file opened, so that the loop can tell the name still leads there.
  uint64_t device = 0, inode = 0;
  int64_t headerGot = 0;  // -1: error, errno in headerErr
  int headerErr = 0;
  IndexHeader header;
};

class InflatePipeline {
 public:
  // threads inflaters; at most depth blocks read ahead (two slots each).
  // Runs shorter than minRun bytes are left to the loop when the reading
  // cannot go on into further segments: over a few blocks the handoffs
  // cost more than the overlap gains.
  InflatePipeline(SlotPool& slots, int threads, int depth, int64_t minRun = 0, Inflater inflater = Inflater::Isal);
  ~InflatePipeline();
  InflatePipeline(const InflatePipeline&) = delete;
  InflatePipeline& operator=(const InflatePipeline&) = delete;

  // From now on a run that reaches the end of its segment goes on into the
  // set's next segments (basePath's, up to segment count - 1).
  void Follow(const std::string& basePath, int64_t count);

  // Starts reading in from where it stands, for segment number segment.
  // frame: the loop's frame bytes now (a short frame read keeps the rest
  // of the previous frame). position: the loop's place in the segment;
  // reading in this segment stops once it reaches stopAt, where the loop
  // ends the segment. False when it cannot start (the loop then reads
  // itself). Drops what was read ahead of other segments.
  bool Start(SegmentInput& in, int64_t segment, const uint8_t frame[12], int64_t position, int64_t stopAt);
  // The loop is reading an input through the pipeline.
  bool running() const { return in_ != nullptr; }

  // The loop's frame read of 12 bytes into frame: got is what the read
  // returned (errno set when -1). False when nothing was read ahead there
  // (the pipeline has stopped; the loop reads itself).
  bool ReadFrame(uint8_t frame[12], int64_t& got);
  // The loop's payload read of wanted bytes. False as for ReadFrame, and
  // also when the read ahead was not of wanted bytes.
  bool ReadPayload(int64_t wanted, AheadPayload& out);

  // The loop has taken its segment's last block on the plain path and
  // closes the segment: the reading ahead goes on in the next one. Stops
  // instead when the last block taken did not end the segment's run.
  void Leave();
  // The loop opens segment number segment: true, with what the open and
  // the header read gave, when the reader opened it ahead; the loop then
  // reads it through the pipeline from behind its header. False when it
  // was not (everything read ahead is dropped; the loop opens it itself).
  bool TakeSegment(int64_t segment, SegmentAhead& out);

  // For a loop that has left its segment: what it will do next on the
  // plain path, as far as it has been read ahead and not handed out
  // before: pass on a block as it is (whole, CRC right, inflated; data the
  // bytes it will submit) or end a segment (data null). At most max blocks
  // handed out and not yet taken.
  struct Ready {
    const uint8_t* data;
    size_t length;
  };
  std::vector<Ready> ReadyBlocks(size_t max);

  // Ends the reading ahead, drops what the loop has not taken (closing the
  // segments opened ahead) and puts the loop's input back where the loop
  // stands. False when that seek failed (errno).
  bool Stop();
  // As Stop, for a loop that is done with its input: no seek.
  void Abandon();

 private:
  struct Block {
    // A segment opened ahead, or a frame with its payload.
    std::unique_ptr<SegmentAhead> opened;
    int64_t segment = 0;
    int64_t frameGot = 0;
    int frameErr = 0;
    uint8_t frame[12] = {};
    bool frameTaken = false;
    bool hasPayload = false;
    int64_t wanted = 0;
    bool packed = false;
    bool damaged = false;
    uint32_t frameCrc = 0;
    bool endsSegment = false;  // its run reached the segment's end, as the loop's does
    bool handedOut = false;    // by ReadyBlocks
    AheadPayload payload;
    bool done = false;  // the pool has finished with it
  };
  struct Run {
    SegmentInput* in = nullptr;
    int64_t segment = 0;
    int64_t position = 0;
    int64_t stopAt = 0;
  };
  void ReaderThread() EXCLUDES(mutex_);
  // One segment's frames, from run.position; true when its run reached
  // stopAt with every read whole, where the loop ends the segment too.
  bool ReadSegment(const Run& run) EXCLUDES(mutex_);
  // Opens the segment after run's and reads its header; true, with run
  // moved there, when its frames can be read ahead too.
  bool OpenNext(Run& run) EXCLUDES(mutex_);
  bool Push(std::shared_ptr<Block> b, bool toPool) EXCLUDES(mutex_);
  void PoolLoop() EXCLUDES(mutex_);
  void Work(Block& b) const;
  void Release(Block& b);
  // Waits until the reader is idle and drops every block; the reader is
  // told to stop first.
  void DropAll() EXCLUDES(mutex_);

  SlotPool& slots_;
  size_t depth_;
  int64_t minRun_;
  Inflater inflater_;
  // The loop's side, touched by the loop's thread only.
  SegmentInput* in_ = nullptr;
  int64_t loopOffset_ = 0;  // where the loop stands in in_
  bool lastEndedSegment_ = false;
  // The reader's own copy of the frame bytes; the loop sets it while the
  // reader is idle.
  uint8_t readerFrame_[12] = {};

  Mutex mutex_;
  std::condition_variable changed_;                               // reader and loop
  std::condition_variable workCv_;                                // pool
  std::deque<std::shared_ptr<Block>> blocks_ GUARDED_BY(mutex_);  // read ahead, in order
  std::deque<std::shared_ptr<Block>> work_ GUARDED_BY(mutex_);    // waiting for the pool
  bool readerActive_ GUARDED_BY(mutex_) = false;                  // a run is posted to the reader and not over
  bool stopReader_ GUARDED_BY(mutex_) = false;
  bool stopPool_ GUARDED_BY(mutex_) = false;
  Run run_ GUARDED_BY(mutex_);
  std::string followBase_ GUARDED_BY(mutex_);
  int64_t followCount_ GUARDED_BY(mutex_) = 0;
  std::thread reader_;
  std::vector<std::thread> pool_;
};

}  // namespace tess
