#pragma once
// The state of one MPEG-1 smart split job and the records the scans, the
// cut point search and the header writer pass to each other.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace tess {

struct JobRecord;

inline constexpr size_t kMpegBufferSize = 1048576;

// One stream entry of a system header: stream_id, then the marker bits and
// the STD buffer bound, as stored.
struct StreamEntry {
  uint8_t bytes[3] = {0, 0, 0};
};

struct SystemHeaderCopy {
  uint8_t fixed[12] = {};  // start code up to the reserved byte
  std::vector<StreamEntry> entries;
};

struct AudioFrameInfo {
  uint8_t header[4] = {0, 0, 0, 0};  // with padding, private, copyright, original and emphasis cleared
  uint32_t reserved = 0;
  int64_t pts = 0;
  int layer = 0;
  int position = -1;  // offset of the sync in the buffer; -1 when none was found
};

struct MpegStreamInfo {
  double frameRate = 0.0;
  int width = 0;
  int height = 0;
  AudioFrameInfo referenceAudio;
};

struct CutWindow {
  int64_t windowBase = 0;
  int64_t packOffset = 0;
  uint32_t packInWindow = 0;
  uint32_t gopInWindow = 0;
  // Only pairs at or before the segment's own start were acceptable; no
  // message was shown and the caller may search further on.
  bool onlyBeforeStart = false;
  // The first damage the window holds at or after the pack (a file offset;
  // -1: none): the cut may lie before a GOP that damage hid.
  int64_t damageAt = -1;
  bool ok() const { return packInWindow != 0 || gopInWindow != 0; }
};

// A sequence header kept for insertion at a cut that has none of its own.
struct SequenceHeaderRecord {
  int64_t offset = 0;
  int32_t length = 0;
  uint8_t bytes[140] = {};
};

struct CutRecord {
  int64_t packOffset = 0;
  int32_t packHeaderLength = 12;
  int64_t systemHeaderOffset = -1;
  int64_t videoPacketOffset = -1;
  int64_t sequenceHeaderOffset = -1;
  int32_t sequenceHeaderLength = 0;
  uint8_t sequenceHeaderBytes[140] = {};
  int64_t gopOffset = 0;
};

struct MpegScanContext {
  explicit MpegScanContext(JobRecord& j) : job(j), buffer(kMpegBufferSize) {}

  JobRecord& job;
  File input;                   // the source during the analysis phase
  std::vector<uint8_t> buffer;  // the work buffer, kMpegBufferSize bytes
  size_t bufferBytes = 0;       // valid bytes after the last read into it
  uint32_t videoPacketCode = 0;
  uint32_t audioPacketCode = 0;
  bool vcdLayout = false;
  std::string vcdHeaderPath;
  SystemHeaderCopy systemHeader;
  int systemHeaderLength = 0;
  std::vector<CutRecord> cuts;
  bool noSeqHdrWarned = false;
  // Cuts placed next to damage, and the first such damage (a file offset).
  int damagedCuts = 0;
  int64_t firstDamageAt = -1;
  // GetAudioHeader's walk: end of the audio packet being read, and its PTS.
  size_t audioPacketEnd = 0;
  int64_t audioPts = 0;
  // The last sequence header found by FindPreviousSequenceHeader in this job.
  SequenceHeaderRecord rememberedSequenceHeader;
  // The segment being written (write phase), for WriteMPEG_headers.
  File* segment = nullptr;
  File* source = nullptr;
  std::string segmentName;
  bool segmentWriteFailed = false;  // a header write failed; the driver reports it
};

// How a step of the MPEG split ended: ok, or a fatal error (a read, seek or
// write failed, or the structure cannot be cut) with the failing call's
// Status and the text for the user. Nothing is shown where it happens: the
// step hands it back to the driver, which shows it, removes what the job
// made and ends the job as fatal (the process ends).
class MpegStatus {
 public:
  MpegStatus() = default;
  static MpegStatus Fatal(Status cause, std::string message) {
    return MpegStatus(std::move(cause), std::move(message));
  }
  bool ok() const { return !fatal_; }
  const Status& cause() const { return cause_; }
  const std::string& message() const { return message_; }

 private:
  MpegStatus(Status cause, std::string message)
      : fatal_(true), cause_(std::move(cause)), message_(std::move(message)) {}
  bool fatal_ = false;
  Status cause_;
  std::string message_;
};

// A step's value, or the fatal error that stopped it (value then at the
// fallback its function names).
template <typename T>
struct MpegResult {
  T value{};
  MpegStatus status;
  bool ok() const { return status.ok(); }
};

// A log line of the MPEG code: written only when the job has logging on.
void MpegLog(const MpegScanContext& ctx, const std::string& label, int64_t value);
void MpegLogText(const MpegScanContext& ctx, const std::string& text);

// The source's read and seek failures ("ERROR:\n\nUnable to read file:  %s  -  %s"
// and the seek variant), with the system's text for the failing call's errno.
MpegStatus MpegReadFailed(const std::string& path, const Status& read);
MpegStatus MpegSeekFailed(const std::string& path, const Status& seek);

// Reads up to one buffer into ctx.buffer from the current position (n: the
// bytes read, 0 after a failure), or seeks the input to offset.
MpegStatus ReadChunk(MpegScanContext& ctx, const std::string& path, size_t& n);
MpegStatus SeekInput(MpegScanContext& ctx, const std::string& path, int64_t offset);
// Seeks to offset and reads one buffer there.
MpegStatus ReadChunkAt(MpegScanContext& ctx, const std::string& path, int64_t offset, size_t& n);
// The input's position (-1 after a failure).
MpegResult<int64_t> InputPosition(MpegScanContext& ctx, const std::string& path);

// A non-fatal error box (stop icon, OK).
void MpegError(MpegScanContext& ctx, const std::string& message);

}  // namespace tess
