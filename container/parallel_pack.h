#pragma once
// The parallel packing of a compressed standard split (--pack=parallel).
//
// The source is cut into pieces on a fixed grid, and every piece is read
// and compressed on its own, on a pool, as raw deflate with a sync flush every
// step bytes (ISA-L's level 1, or stored where its first bytes do not
// shrink). The output up to any step's end decodes the piece up to that
// point, and pieces join into one zlib stream, so a block is a run of
// pieces (the last one possibly cut at a step) behind a zlib header, with
// an empty final deflate block and the Adler-32 behind them. A segment's
// tail thus gets every candidate length at once from work already done:
// whole blocks while they fit, then the longest run of steps that fits,
// then the bytes left up to the segment size as a block kept raw. The cut
// piece's rest is compressed again as the next segment's start, so every
// segment but the last is full to within a frame's 12 bytes.
//
// The blocks are ordinary compressed blocks that any copy of the program
// rebuilds, but their bytes differ from the default split's.

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/segment_format.h"
#include "container/split_pipeline.h"
#include "platform/file.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace tess {

// One stretch of the source compressed as raw deflate.
struct PackUnit {
  // The end of one step: source and output bytes from the unit's start,
  // the Adler-32 of those source bytes and the CRC-32 of that output.
  struct Mark {
    uint32_t raw = 0;
    uint32_t packed = 0;
    uint32_t adler = 0;
    uint32_t crc = 0;
  };
  int64_t pos = 0;
  size_t len = 0;
  size_t step = 0;
  std::shared_ptr<uint8_t[]> src;  // the source bytes
  Status read;                     // a failed read
  bool shortRead = false;          // the source ended before len bytes
  uint32_t rawCrc = 0;             // CRC-32 of the source bytes, when hasRawCrc
  bool hasRawCrc = false;
  int zret = Z_OK;
  std::vector<uint8_t> out;
  std::vector<Mark> marks;  // one per step, in order
  bool done = false;        // set under the compressor's lock

  int64_t end() const { return pos + static_cast<int64_t>(len); }
  bool unreadable() const { return !read.ok() || shortRead; }
};

// ISA-L's level-1 deflate, for one thread at a time.
class PackDeflater {
 public:
  PackDeflater();
  PackDeflater(const PackDeflater&) = delete;
  PackDeflater& operator=(const PackDeflater&) = delete;

 private:
  friend void CompressPackUnit(PackUnit& unit, PackDeflater& d);
  // A new raw deflate stream into the room bytes at out; false without
  // memory.
  bool Restart(uint8_t* out, size_t room);
  // Deflates n bytes and flushes them to a byte boundary.
  bool Run(const uint8_t* src, size_t n);

  isal_zstream stream_{};
  std::unique_ptr<uint8_t[]> level_buf_;
};

// Compresses unit.src into unit.out and its marks, deflated or, when its
// first bytes do not shrink, stored.
void CompressPackUnit(PackUnit& unit, PackDeflater& d);

// The zlib stream of a block made of parts, each a unit's output up to one
// of its marks.
struct PackPart {
  const PackUnit* unit = nullptr;
  size_t marks = 0;  // marks used: the output up to marks[marks - 1]
  const PackUnit::Mark& last() const { return unit->marks[marks - 1]; }
};
constexpr size_t kPackStreamOverhead = 2 + 2 + 4;  // zlib header, final empty block, Adler-32
// The stream's size.
size_t PackStreamSize(const std::vector<PackPart>& parts);
// Writes the stream into dst (PackStreamSize bytes); returns its CRC-32.
uint32_t WritePackStream(const std::vector<PackPart>& parts, uint8_t* dst);
// The size of the zlib stream that stores n bytes uncompressed: the
// stored length of a block kept raw whose stream was not measured.
uint32_t StoredStreamSize(size_t n);

// Where a segment's tail is cut once the next whole block no longer fits:
// the longest run of steps whose stream fits, topped up with stored bytes
// to the segment's end; or stored bytes alone where they hold more source
// than the steps would.
struct SegmentTailPlan {
  std::vector<PackPart> packed;  // the block of steps; empty for none
  int64_t packedRaw = 0;         // its source bytes
  int64_t storedRaw = 0;         // source bytes in a stored block after it; 0 for none
};
// block: the units of the next whole block; room: the segment's bytes left;
// remaining: the source's bytes from the block's start.
SegmentTailPlan PlanSegmentTail(const std::vector<PackPart>& block, int64_t room, int64_t remaining);

// The pool that reads and compresses units from the source file, which its
// threads share. A unit wanted at once runs on the caller's thread.
class PackCompressor {
 public:
  PackCompressor(int threads, const File& source) : threads_(threads < 1 ? 1 : threads), source_(source) {}
  ~PackCompressor();
  PackCompressor(const PackCompressor&) = delete;
  PackCompressor& operator=(const PackCompressor&) = delete;

  void Start();
  void Submit(std::shared_ptr<PackUnit> unit);
  // Reads and compresses unit on the calling thread.
  void RunHere(PackUnit& unit);
  void Wait(const PackUnit& unit);
  void Stop();

 private:
  void WorkerLoop();
  void ReadUnit(PackUnit& unit);
  void Process(PackUnit& unit, PackDeflater& d);

  int threads_;
  const File& source_;
  Mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<PackUnit>> work_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
  // RunHere's deflater, for the calling thread only.
  PackDeflater here_;
};

// Writes a packing's segments in order on its own thread: the running MD5
// of each block's source bytes, the block, and at the end of a segment its
// header, so the loop never waits for the digest. Each call returns false
// once a write has failed (the sink holds the failure).
class PackWriter {
 public:
  PackWriter(SplitSink& sink, std::string sourcePath, uint32_t totalKB, bool raid);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // frame, then the chunks; digest: the block's source bytes.
  // Blocks while more than a few MiB wait.
  bool Block(const uint8_t frame[12], std::vector<Chunk> payload, std::vector<ByteRun> digest);
  bool EndSegment(int64_t length);
  bool BeginSegment(File file, int number);
  // Waits until everything queued is done (or dropped after a failure)
  // and ends the thread; then the whole-file digest, when given a place.
  bool Finish(uint8_t digest[16] = nullptr);

 private:
  struct Op {
    enum class Kind { Block, End, Begin } kind = Kind::Block;
    uint8_t frame[12] = {};
    std::vector<Chunk> payload;
    std::vector<ByteRun> digest;
    size_t bytes = 0;  // source bytes in digest
    int64_t length = 0;
    File file;
    int number = 0;
  };
  bool Queue(Op op);
  bool Execute(Op& op);
  void Loop();

  SplitSink& sink_;
  const std::string source_path_;
  const uint32_t total_kb_;
  const bool raid_;
  Md5 md5_;  // the thread's until Finish has joined it
  Mutex mutex_;
  std::condition_variable more_, room_;
  std::deque<Op> queue_ GUARDED_BY(mutex_);
  size_t queued_ GUARDED_BY(mutex_) = 0;  // source bytes queued and being digested
  bool finishing_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// The grid of a parallel packing for segments of segmentBytes with blocks
// of at most chunkBytes source bytes.
struct PackGrid {
  size_t piece = 0;  // unit size, a power of two
  size_t step = 0;   // sync flush interval inside a unit, a power of two
};
PackGrid ChoosePackGrid(int64_t segmentBytes, int64_t chunkBytes);

}  // namespace tess
