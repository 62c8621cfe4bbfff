#pragma once
// The extra recovery segments of a set made with --raid=K (K > 1). Segment N
// stays the XOR parity (row 0 of the recovery code); rows 1..K-1 follow it
// as segments N+1..N+K-1, so that a copy which knows only the parity reads
// the set as before and moves them aside with it. Each holds, like the
// parity segment, one body byte for every byte offset of the data segments
// (headers and blocks alike), and then its own trailer: a CRC-32 of every
// MiB of the body and a footer naming its set, its row and the code.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tess {

inline constexpr size_t kRecoveryGranule = 1048576;
inline constexpr size_t kRecoveryFooterSize = 72;
inline constexpr const char kRecoveryMagic[16] = "TessalineRecRS1";

// Who a recovery segment belongs to and where it sits in the code.
struct RecoveryIdentity {
  uint32_t k = 0;               // rows of the code, the parity included
  uint32_t row = 0;             // 1..k-1
  uint32_t dataSegments = 0;    // N
  uint64_t bodyLength = 0;      // the parity segment's length
  uint8_t fileDigest[16] = {};  // the set's whole-file MD5
  uint32_t header0Crc = 0;      // segment 0's final header CRC
};

// The name of row `row` (1..K-1) of the set of basePath with N data segments.
std::string RecoverySegmentName(const std::string& basePath, int64_t dataSegments, int row);

// Appends the granule CRCs of the first bodyLength bytes of file and the
// footer. False with errno set.
bool AppendRecoveryTrailer(File& file, const RecoveryIdentity& id);

// A recovery segment on disk, checked.
class RecoveryRowFile {
 public:
  // Opens name and reads its footer and CRC table; ok() when they are sound
  // and the footer says what expected says (fileDigest and header0Crc are
  // compared unless checkHeader0 is false).
  bool Open(const std::string& name, const RecoveryIdentity& expected, bool checkHeader0);
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const RecoveryIdentity& identity() const { return id_; }
  // Reads n body bytes at offset into buf (zeros past the body). False when
  // a granule it covers fails its CRC or the read fails. Safe from several
  // threads at once.
  bool ReadChecked(uint8_t* buf, size_t n, int64_t offset) const;
  // Checks every granule of the body; the first bad one is a damaged file.
  bool CheckWhole();

 private:
  bool GranuleSound(size_t g);
  File file_;
  std::string name_;
  RecoveryIdentity id_;
  std::vector<uint32_t> crcs_;
  std::vector<uint8_t> checked_;  // 0 unknown, 1 sound, 2 damaged
  bool ok_ = false;
};

// Reads the footer alone (for listings). False when it is not one.
bool ReadRecoveryIdentity(const std::string& name, RecoveryIdentity& id);

// The identity in the footer of a recovery segment of the set of basePath
// found without its index headers (by names and footers alone). False when
// none is there.
bool FindRecoveryIdentity(const std::string& basePath, RecoveryIdentity& id);

}  // namespace tess
