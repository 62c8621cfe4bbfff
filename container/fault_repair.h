#pragma once
// Repairs of a set with recovery segments when several of its segments are
// at fault at once: each data segment's faults (missing, a header failing
// its CRC, cut short, a block failing its CRC) are found where a repair
// needs them, and every segment at fault in a range is decoded as lost.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/recovery_code.h"
#include "container/recovery_segments.h"
#include "platform/file.h"

namespace tess {

// The recovery rows of a set, opened: row 0 the parity segment, the others
// checked by their own CRC tables.
class RowReader {
 public:
  // False with the name of the row that does not open.
  bool Open(const std::string& basePath, int64_t n, const std::vector<int>& rows, std::string& failedName);
  const std::vector<int>& rows() const { return rows_; }
  // Row t's body bytes at offset (zeros past it). False when they fail
  // their CRC or cannot be read; failedName says which.
  // Safe from several threads at once.
  bool Read(size_t t, uint8_t* buf, size_t len, int64_t offset, std::string& failedName) const;
  int64_t bodyLength() const { return body_; }

 private:
  std::vector<int> rows_;
  File parity_;
  std::vector<std::unique_ptr<RecoveryRowFile>> extra_;  // rows_[t] > 0, in order
  int64_t body_ = 0;
};

// Follows a segment's bytes as they are recomputed, from offset 0, and
// tells where its first block that fails its CRC starts.
class BlockCheck {
 public:
  BlockCheck(int64_t length, bool compress) : length_(length), compress_(compress) {}
  void Feed(const uint8_t* p, size_t n);
  // -1 while every block seen is sound.
  int64_t firstBad() const { return firstBad_; }

 private:
  void StartPayload();
  int64_t length_;
  bool compress_;
  int64_t pos_ = 0, blockStart_ = 0, payloadLeft_ = 0, firstBad_ = -1;
  uint8_t frame_[12] = {};
  size_t frameGot_ = 0;
  uint32_t want_ = 0;
  uint32_t crc_ = 0;
  bool inPayload_ = false;
};

class FaultRepair {
 public:
  // False when the set has no extra recovery segments: its repairs stay
  // the parity's alone.
  bool Open(const std::string& basePath, int64_t n, bool compress);

  enum class Result { Done, TooManyFaults, ReadFailed, NotRecovered };
  // Recomputes bytes [offset, offset + len) of segment target into out,
  // with every other segment at fault there taken as lost too. check says
  // whether the result is right; a wrong one is tried again without the
  // parity segment (it has no CRCs) while rows are left.
  Result Decode(int64_t target, int64_t offset, size_t len, uint8_t* out,
                const std::function<bool(const uint8_t*)>& check);
  // The segments taken as lost by the last Decode, and the rows it had.
  const std::vector<int64_t>& lastLost() const { return lastLost_; }
  size_t usableRows() const { return rows_.size(); }
  // What stopped the last Decode that read: a file's name.
  const std::string& failedName() const { return failedName_; }
  // Whether segment j's bytes [offset, offset + len) may be wrong.
  bool AtFault(int64_t j, int64_t offset, int64_t len);

 private:
  struct Block {
    int64_t start, end;
    int verdict;  // 0 unknown, 1 sound, 2 at fault
  };
  struct Segment {
    std::string name;
    bool present = false, headerSound = false, lengthKnown = false, walked = false;
    int64_t fileSize = 0, length = 0;
    std::vector<Block> blocks;
  };
  void FindHeaders();
  void WalkBlocks(Segment& s);
  bool BlockSound(Segment& s, Block& b);
  Result DecodeWith(const std::vector<int64_t>& lost, const std::vector<int>& rows, int64_t offset, size_t len,
                    uint8_t* const* outs);

  std::string base_;
  int64_t n_ = 0;
  int k_ = 1;
  bool compress_ = false;
  std::vector<Segment> segs_;
  std::vector<int> rows_;
  RowReader reader_;
  std::vector<File> files_;
  std::vector<int64_t> lastLost_;
  std::string failedName_;
};

struct RecoveryScope;

// Shows what a Decode came to: a notice naming the segments it took as
// lost when they were several, or the error that stops the repair.
bool ShowFaultResult(const RecoveryScope& scope, const std::string& basePath, const FaultRepair& repair,
                     FaultRepair::Result r);

// Segment seg of the set, recreated in out as far as length, checked from
// the block at from on: each block that fails its CRC (a source damaged
// there) is recomputed with every segment at fault there taken as lost.
bool RepairRecreatedBlocks(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t seg, File& out,
                           int64_t from, int64_t length, bool compress);

}  // namespace tess
