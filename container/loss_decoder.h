#pragma once
// Several lost data segments of a set recomputed at once from the others,
// the parity segment and the extra recovery segments (Reed–Solomon rows).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/fault_repair.h"
#include "container/recovery_code.h"
#include "container/recovery_segments.h"
#include "container/segment_format.h"
#include "platform/file.h"

namespace tess {

struct RecoveryScope;
class SegmentInput;

// How many recovery segments of the set of basePath (N data segments) are
// sound and its own: the parity segment when present, and each extra one
// whose trailer names this set.
struct RecoveryRows {
  int k = 1;                         // rows of the code the set was made with
  std::vector<int> rows;             // usable rows, ascending (0: the parity segment)
  std::vector<std::string> foreign;  // extra segments that are damaged or of another set
};
RecoveryRows FindRecoveryRows(const std::string& basePath, int64_t n);

class LossDecoder {
 public:
  // The lost data segments are those whose file is missing (always taking
  // in m) and those whose header fails its CRC or that are cut short.
  // False after a message when the usable rows are fewer.
  bool Prepare(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m);
  const std::vector<int64_t>& lost() const { return lost_; }
  // Whether lost segment t is missing (else present but at fault: its
  // bytes are recomputed, never written).
  bool missing(size_t t) const { return missing_[t]; }
  int64_t bodyLength() const { return body_; }
  // Bytes [offset, offset + len) of every lost segment (outs[t] for lost[t]).
  // False after a message when a source cannot be read or a recovery
  // segment fails its own CRC.
  bool Read(int64_t offset, size_t len, uint8_t* const* outs);
  // The same from several threads at once, each with its own buffers (one
  // of at least len bytes per source); failed gets the text of what failed.
  bool ReadShared(int64_t offset, size_t len, uint8_t* const* outs, std::vector<AlignedBuffer>& in,
                  std::string& failed) const;
  size_t sourceCount() const { return decoder_.sourceCount(); }

 private:
  const RecoveryScope* scope_ = nullptr;
  std::vector<int64_t> lost_;
  std::vector<bool> missing_;
  std::vector<File> data_;  // present data segments, in order
  RowReader rows_;
  ErasureDecoder decoder_;
  std::vector<AlignedBuffer> in_;
  int64_t body_ = 0;
};

// Recreates every lost data segment of the set (m among them) under its
// own name, each made under a hidden temporary name first. Shows its own
// messages, naming each segment.
bool ReconstructLostSegments(const RecoveryScope& scope, const std::string& basePath, int64_t n, int64_t m);
// Segment m as it would be recreated, nothing written.
std::unique_ptr<SegmentInput> OpenDecodedSegment(const RecoveryScope& scope, const std::string& basePath, int64_t n,
                                                 int64_t m);
// The set's data segment count from the first extra recovery segment on
// disk (segment 0001 lost too): it names its own number as N + row.
bool FindCountFromRecoveryRows(const std::string& basePath, int64_t& n);
// More than one data segment is missing or at fault (a header failing its
// CRC, cut short), or the parity segment is missing.
bool NeedsRecoveryRows(const std::string& basePath, int64_t n, int64_t m);

}  // namespace tess
