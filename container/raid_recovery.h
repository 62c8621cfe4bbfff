#pragma once
// Parity repairs used by the rebuild: a missing segment file recomputed
// from the others and the parity segment, and damaged headers and blocks
// recomputed in memory. Only a recreated missing file is ever written.

#include <cstdint>
#include <memory>
#include <string>

#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "job/outcome.h"

namespace tess {

class FrontEnd;
struct JobRecord;
class SegmentInput;

// Who a repair talks to.
struct RecoveryScope {
  JobRecord& job;
  FrontEnd& ui;
  Outcome* failure = nullptr;  // receives the text of each error shown

  // The error box of a repair that cannot go on.
  void ShowError(const std::string& text) const;
};

// Bytes XORed per source for one block: 1 MiB of data plus its frame.
inline int64_t BlockXorLength(bool compress) {
  return kMaxBlockData + static_cast<int64_t>(compress ? kCompressedFrameSize : kCrcFrameSize);
}

// Recreates segment m of the N-segment set from the other data segments
// and the parity segment N. Shows its own messages. The segment takes its
// own name when its folder allows; otherwise it is made as a temporary
// file in spareDir (empty: $TMPDIR). madeAt gets where it is; a file
// elsewhere than its own name is the caller's to delete.
bool ReconstructSegment(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m,
                        const std::string& spareDir = std::string(), std::string* madeAt = nullptr);

// The same checks as ReconstructSegment, but nothing is created: the
// result reads segment m as it would have been recreated. Empty on failure
// (message shown).
std::unique_ptr<SegmentInput> OpenReconstructedSegment(const RecoveryScope& scope, const std::string& basePath,
                                                       int64_t n, int64_t m);

// Recomputes segment i's header into header (headerCrc left zero).
bool RecoverIndexHeader(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t i,
                        IndexHeader& header);

// Recomputes the block of segment i that starts at start. On success data
// holds its payload (at most 1 MiB), got its length, frame its frame (12
// bytes when compress, else the 4-byte CRC) and blockIsCompressed whether
// the payload must be inflated.
bool RecoverBlock(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t i, int64_t start,
                  int64_t xorLength, int64_t segmentLength, bool compress, uint8_t* data, uint8_t frame[12],
                  int64_t& got, bool& blockIsCompressed);

// Decodes the payload length and form of a recomputed block from its frame
// bytes. False when the frame announces more than 1 MiB, or no data at
// all: such a frame is damage, never a length to read.
bool DecodeRecoveredFrame(const uint8_t* block, int64_t start, int64_t segmentLength, bool compress,
                          int64_t& payloadLength, bool& blockIsCompressed, uint32_t& blockCrc);

// Whether the x bytes of a recomputed block at start (frame and payload)
// hold a sound block: a sensible frame and a payload that passes its CRC.
// length and packed get the payload's length and form.
bool RecoveredBlockSound(const uint8_t* block, size_t x, int64_t start, int64_t segmentLength, bool compress,
                         int64_t& length, bool& packed);

}  // namespace tess
