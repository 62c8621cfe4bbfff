#pragma once
// Our ASF packet-range copier: copies a time range of an ASF recording
// (DVR-MS) into a new file that plays on its own, without decoding. The
// header objects of the source are kept, with the fields that depend on
// the range rewritten; the data packets are copied from the packet holding
// the first MPEG-2 I-picture at or after the start up to the next one at or
// after the stop; send and presentation times start again at 0 (plus the
// preroll); a simple index is written after the data.
//
// The calls mirror a recording composition: Initialize, one AppendEx that
// blocks until the range is copied, GetCurrentLength and Cancel from another
// thread meanwhile, Close. Results are HRESULT-style codes (negative: failure).

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace tess {

// What the copier needs of a source, from its header and data object bytes.
struct AsfLayout {
  struct Object {
    size_t at = 0, size = 0;
  };
  size_t headerSize = 0;
  size_t fileProperties = 0;            // offset in the header
  std::vector<size_t> extendedStreams;  // offsets of extended stream properties objects
  std::vector<Object> dropped;          // top-level objects whose times would lie (markers, scripts)
  std::vector<int> streams;             // stream numbers with a stream properties object
  int videoStream = 0;                  // first video stream number, 0 when none
  uint32_t packetSize = 0;
  uint32_t preroll = 0;       // ms
  uint64_t playDuration = 0;  // 100 ns, preroll included
  int64_t packetCount = 0;    // whole packets the file holds and the data object claims
};

// Walks bytes (the header object followed by the 50-byte data object
// header) of a file of fileSize bytes. False when a size or offset does not
// fit the bytes, or the file is no seekable fixed-packet ASF file.
bool ParseAsfLayout(const uint8_t* bytes, size_t size, int64_t fileSize, AsfLayout& out);

class CAsfRangeCopier {
 public:
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kCancelled = int32_t(0x80004004);
  static constexpr int32_t kFailed = int32_t(0x80004005);
  static constexpr int32_t kOutOfMemory = int32_t(0x8007000E);
  static constexpr int32_t kDamaged = int32_t(0x80070570);     // a field does not fit the bytes held
  static constexpr int32_t kNoKeyFrame = int32_t(0x80040200);  // no I-picture in the range
  // A system error: 0x80070000 with errno in the low 16 bits.
  static int32_t FromErrno(int err) { return int32_t(0x80070000u | (unsigned(err) & 0xFFFFu)); }

  CAsfRangeCopier() = default;
  // A target that was not closed after a complete copy is deleted.
  ~CAsfRangeCopier();
  CAsfRangeCopier(const CAsfRangeCopier&) = delete;
  CAsfRangeCopier& operator=(const CAsfRangeCopier&) = delete;

  // Creates target (replacing a file of that name); profileSource is the
  // recording whose stream layout every appended range must have.
  int32_t Initialize(const std::string& target, const std::string& profileSource);
  // Copies the range [start, stop) of source (100-ns units from the
  // recording's start, preroll excluded), from the first I-picture at or
  // after start to the first one at or after stop (so that consecutive
  // ranges meet), or to the end. Blocks until done; once per target. On
  // any failure the target is deleted.
  int32_t AppendEx(const std::string& source, int64_t start, int64_t stop);
  // Whole seconds copied so far; callable from any thread.
  int32_t GetCurrentLength(uint32_t* seconds) const;
  // Makes a running AppendEx stop with kCancelled; callable from any thread.
  int32_t Cancel();
  int32_t Close();

 private:
  int32_t Copy(File& source, int64_t start, int64_t stop);
  int32_t Fail(int32_t code);
  bool IsIPicture(File& source, const AsfLayout& l, int64_t packet, size_t payload);

  std::string target_;
  File out_;
  AsfLayout profile_;
  bool initialized_ = false;
  bool appended_ = false;
  bool complete_ = false;
  bool closed_ = false;
  std::atomic<bool> cancel_{false};
  std::atomic<int64_t> copiedMs_{0};
};

}  // namespace tess
