#pragma once
// Reading a compressed segment ahead of the rebuild loop: a reader thread
// makes the loop's frame and payload reads in advance, and a pool checks
// each payload's CRC and inflates it. The loop takes the answers in order,
// exactly those the segment would have given it, so what the rebuild shows,
// writes and hashes stays the same; only the waiting goes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tess {

class SegmentInput;

// What a compressed frame asks the loop to read.
struct FrameRead {
  int64_t length = 0;    // payload bytes to read (never above 1 MiB)
  bool packed = false;   // the payload is a zlib stream
  bool damaged = false;  // it announces no data, or more than a block holds
  uint32_t blockCrc = 0;
};
FrameRead ParseCompressedFrame(const uint8_t frame[12]);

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
  int z = 0;  // zlib's result for inflated
};

class InflatePipeline {
 public:
  // threads inflaters; at most depth blocks read ahead (two slots each).
  // Runs shorter than minRun bytes are left to the loop: over a few blocks
  // the handoffs cost more than the overlap gains.
  InflatePipeline(SlotPool& slots, int threads, int depth, int64_t minRun = 0);
  ~InflatePipeline();
  InflatePipeline(const InflatePipeline&) = delete;
  InflatePipeline& operator=(const InflatePipeline&) = delete;

  // Starts reading in from where it stands. frame: the loop's frame bytes
  // now (a short frame read keeps the rest of the previous frame).
  // position: the loop's place in the segment; reading stops once it
  // reaches stopAt, where the loop ends the segment. False when it cannot
  // start (the loop then reads itself).
  bool Start(SegmentInput& in, const uint8_t frame[12], int64_t position, int64_t stopAt);
  bool running() const { return in_ != nullptr; }

  // The loop's frame read of 12 bytes into frame: got is what the read
  // returned (errno set when -1). False when nothing was read ahead there
  // (the pipeline has stopped; the loop reads itself).
  bool ReadFrame(uint8_t frame[12], int64_t& got);
  // The loop's payload read of wanted bytes. False as for ReadFrame, and
  // also when the read ahead was not of wanted bytes.
  bool ReadPayload(int64_t wanted, AheadPayload& out);

  // Ends the reading ahead, drops what the loop has not taken and puts the
  // input back where the loop stands. False when that seek failed (errno).
  bool Stop();

 private:
  struct Block {
    int64_t frameGot = 0;
    int frameErr = 0;
    uint8_t frame[12] = {};
    bool frameTaken = false;
    bool hasPayload = false;
    int64_t wanted = 0;
    bool packed = false;
    uint32_t frameCrc = 0;
    AheadPayload payload;
    bool done = false;  // the pool has finished with it
  };
  void ReaderThread();
  void ReaderLoop(int64_t position, int64_t stopAt);
  void PoolLoop();
  void Work(Block& b);
  void Release(Block& b);

  SlotPool& slots_;
  size_t depth_;
  int64_t minRun_;
  SegmentInput* in_ = nullptr;
  int64_t loopOffset_ = 0;        // where the loop stands in the input
  uint8_t readerFrame_[12] = {};  // the reader's own copy of the frame bytes

  std::mutex mutex_;
  std::condition_variable changed_;            // reader and loop
  std::condition_variable workCv_;             // pool
  std::deque<std::shared_ptr<Block>> blocks_;  // read ahead, in order
  std::deque<std::shared_ptr<Block>> work_;    // waiting for the pool
  bool readerDone_ = false;                    // the reader has made its last read of this run
  bool readerActive_ = false;                  // a run is posted to the reader and not over
  bool stopReader_ = false;
  bool stopPool_ = false;
  int64_t runPosition_ = 0, runStopAt_ = 0;
  std::thread reader_;
  std::vector<std::thread> pool_;
};

}  // namespace tess
