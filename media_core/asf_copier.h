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
// thread meanwhile, Close. Each call says how it went as an AsfStatus.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_core/asf_packet.h"
#include "platform/file.h"

namespace tess {

// Bytes of the data object that hold no packet the copier can read: a
// damaged packet, or the bytes between packets out of step with the grid.
struct AsfDrop {
  int64_t before = 0;  // number of the first packet kept after them
  int64_t offset = 0;  // file offset
  int64_t bytes = 0;
  int64_t packets = 1;    // packets' worth lost
  uint32_t sendTime = 0;  // ms: send time of the packet before them
};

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
  // Where the packets lie: runs[k] holds packet runs[k].first and those
  // after it, one after another from runs[k].offset. One run unless bytes
  // were deleted or inserted (FindPacketRuns).
  struct Run {
    int64_t first = 0, offset = 0;
  };
  std::vector<Run> runs;
  std::vector<AsfDrop> drops;  // the bytes between runs, by before
  // The error correction byte the first packet begins with, -1 when it has
  // none: every packet of the file begins with it (FindPacketRuns).
  int leadByte = -1;
  // Bytes held of a last packet that the end of the file cuts short, 0 when
  // none: then it is packet packetCount - 1, read as CompleteCutPacket
  // makes it (FindPacketRuns).
  size_t cutBytes = 0;
};

// The file offset of packet i (i < packetCount), and how many packets from
// i on lie one after another.
int64_t PacketOffset(const AsfLayout& l, int64_t i);
int64_t PacketsInStep(const AsfLayout& l, int64_t i);

// Walks bytes (the header object followed by the 50-byte data object
// header) of a file of fileSize bytes. False when a size or offset does not
// fit the bytes, or the file is no seekable fixed-packet ASF file.
bool ParseAsfLayout(const uint8_t* bytes, size_t size, int64_t fileSize, AsfLayout& out);

// Why a copier call failed.
enum class AsfError {
  kNone,
  kCancelled,
  kFailed,
  kOutOfMemory,
  kDamaged,     // a field does not fit the bytes held
  kNoKeyFrame,  // no I-picture in the range
  kSystem,      // a read or write failed: see sysErr
};

struct AsfStatus {
  AsfStatus(AsfError e = AsfError::kNone, int err = 0) : error(e), sysErr(err) {}
  static AsfStatus System(int err) { return {AsfError::kSystem, err}; }
  bool ok() const { return error == AsfError::kNone; }
  bool operator==(const AsfStatus&) const = default;

  AsfError error;
  int sysErr;  // errno of kSystem
};

// The HRESULT-style number the log shows for a status (negative for a
// failure; a system error is 0x80070000 with errno in the low 16 bits).
int32_t AsfErrorNumber(AsfStatus s);

// The data packet at p (l.packetSize bytes) parses into pk, carries only
// streams the header names, and begins as the first packet does.
bool PlausiblePacket(const uint8_t* p, const AsfLayout& l, asf::Packet& pk);

// Makes the last packet, cut short after held bytes at p (l.packetSize
// bytes), whole: its payloads in the bytes held (the one they cut with
// zeros for the rest, as decoders read it), padded to the size. When none is, the packet is left as one
// that does not parse.
void CompleteCutPacket(uint8_t* p, size_t held, const AsfLayout& l);

// Reads n packets from packet first on (n at most PacketsInStep(l, first))
// into into (n packet sizes), the cut last packet made whole; the packets
// read, or -1 (errno set).
int64_t ReadPacketsAt(File& f, const AsfLayout& l, int64_t first, int64_t n, uint8_t* into);

// Finds the runs of l in f: the one grid from the first packet when the
// last packets lie on it, else the packets found by walking the data object
// from its first packet, each one resynchronised after bytes that hold no
// packet (found again where two packets in a row parse). A packet cut short
// by deleted bytes is dropped with them (its end is the next one's start);
// one lengthened by inserted bytes is kept. Sets l.packetCount, and
// l.cutBytes when the file ends inside a packet the data object holds.
AsfStatus FindPacketRuns(File& f, AsfLayout& l);

// The steps of a copy that only compute bytes, apart so that they can be
// tried on any input.

// The header of a range: the source's header object and data object header
// (bytes, as ParseAsfLayout read them into l) less the objects whose times
// would lie, with the header's size and object count set to match.
std::vector<uint8_t> BuildRangeHeader(const uint8_t* bytes, const AsfLayout& l);

// A key picture of a range, as the simple index points at it.
struct AsfKeyEntry {
  uint32_t time;  // presentation time in the range, ms
  uint32_t object;
  int64_t packet;      // where it begins
  int64_t lastPacket;  // where it ends
};

// The simple index object of a range playMs long: for each second, the
// packet where the last key picture at or before it begins (keys in
// presentation order). fileId: the 16 bytes of the file properties' ID.
std::vector<uint8_t> BuildSimpleIndex(const std::vector<AsfKeyEntry>& keys, uint64_t playMs, const uint8_t* fileId);

// What a source really holds, for planning its ranges.
struct AsfContent {
  AsfLayout layout;  // with its runs found
  // The last presentation time of the packets (ms, preroll included).
  int64_t endMs = 0;
  // The header's play duration (ms) runs more than a second past endMs: the
  // end of the file is cut off, or the header is wrong. A copy then goes by
  // endMs.
  bool cutOff = false;
  size_t rangeHeaderBytes = 0;  // the header object and data object header a range is written with
  // What a copy of a range needs besides: the header object and data object
  // header as read, and the end the copy goes by (ms, preroll included).
  std::vector<uint8_t> header;
  int64_t copyEndMs = 0;
};
AsfStatus ReadAsfContent(const std::string& path, AsfContent& out);

// The bytes the simple index of a range playMs long takes.
inline int64_t SimpleIndexBytes(int64_t playMs) { return 56 + 6 * (std::max<int64_t>(playMs, 0) / 1000 + 1); }

class CAsfRangeCopier {
 public:
  CAsfRangeCopier() = default;
  // A target that was not closed after a complete copy is deleted.
  ~CAsfRangeCopier();
  CAsfRangeCopier(const CAsfRangeCopier&) = delete;
  CAsfRangeCopier& operator=(const CAsfRangeCopier&) = delete;

  // Creates target (replacing a file of that name); profileSource is the
  // recording whose stream layout every appended range must have.
  AsfStatus Initialize(const std::string& target, const std::string& profileSource);
  // Copies the range [start, stop) of source (100-ns units from the
  // recording's start, preroll excluded), from the first I-picture at or
  // after start to the first one at or after stop (so that consecutive
  // ranges meet), or to the end. Blocks until done; once per target. On
  // any failure the target is deleted.
  AsfStatus AppendEx(const std::string& source, int64_t start, int64_t stop);
  // Before AppendEx: the range then stops at an earlier I-picture when
  // what is written would pass bytes (not below one keyframe group).
  void SetByteLimit(int64_t bytes) { byteLimit_ = bytes; }
  // Before AppendEx: the source as ReadAsfContent read it, so that the copy
  // does not find its packets again (a walk of every packet when the grid
  // is broken). Null: the copy reads it.
  void SetSourceContent(std::shared_ptr<const AsfContent> content) { content_ = std::move(content); }
  // After AppendEx: where the copy stopped (100-ns units, preroll excluded;
  // the next range starts there), -1 when it ran to the end; whether the
  // byte limit moved the stop; the I-pictures the range holds; what was
  // dropped in it.
  int64_t rangeStop() const { return rangeStop_; }
  bool limitedBySize() const { return limitedBySize_; }
  size_t keyFrames() const { return keyFrames_; }
  const std::vector<AsfDrop>& drops() const { return drops_; }
  // Whole seconds copied so far; callable from any thread.
  uint32_t GetCurrentLength() const;
  // Makes a running AppendEx stop with kCancelled; callable from any thread.
  void Cancel();
  AsfStatus Close();
  // The file whose read or write gave the last kSystem status, and
  // whether it was the target.
  const std::string& systemFile() const { return systemFile_; }
  bool systemFileIsTarget() const { return systemFile_ == target_ && !target_.empty(); }

 private:
  AsfStatus Copy(File& source, int64_t start, int64_t stop);
  AsfStatus Fail(AsfStatus status);
  // A system status for a failed write or close of the target.
  AsfStatus TargetFailed(int err);

  std::string target_;
  std::string systemFile_;
  File out_;
  AsfLayout profile_;
  bool initialized_ = false;
  bool appended_ = false;
  bool complete_ = false;
  bool closed_ = false;
  int64_t byteLimit_ = 0;
  std::shared_ptr<const AsfContent> content_;
  int64_t rangeStop_ = -1;
  bool limitedBySize_ = false;
  size_t keyFrames_ = 0;
  std::vector<AsfDrop> drops_;
  std::atomic<bool> cancel_{false};
  std::atomic<int64_t> copiedMs_{0};
};

}  // namespace tess
