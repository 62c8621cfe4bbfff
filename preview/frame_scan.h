#pragma once
// Frame detection for the preview: the next keyframe, black frame or fade
// frame in either direction, scanned in chunks of 30 s (keyframes) or 60 s
// (black and fade). Times are 100-ns units from the start of the video.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "preview/picture_source.h"

namespace tess {
class FrontEnd;
}

namespace tess::preview {

inline constexpr int64_t kKeyframeChunk = 300'000'000;
inline constexpr int64_t kSolidFrameChunk = 600'000'000;

enum class FrameType { None = -1, Keyframe = 0, Black = 1, Fade = 2 };

// Shared by one scan and its per-sample callbacks.
struct FrameScanState {
  bool forward = false;
  bool found = false;
  int64_t foundTime = 0;  // relative to the chunk start
  int64_t chunkLength = 0;
  bool abort = false;
  bool mpegSource = false;
  int pendingReference = -1;
  bool black = false;
  int pixelCount = 0;
  int pictureWidth = 0;
  int pictureHeight = 0;
  int64_t frameDuration = 0;
  // The nearest samples the chunk's run met before its start and past its
  // end (INT64_MIN, INT64_MAX: none): where the next chunk may start when
  // a header's frame times are far apart.
  int64_t sampleBefore = INT64_MIN;
  int64_t sampleAfter = INT64_MAX;
  bool streamEnded = false;  // the run read the file to its end
};

// A target at time t of the chunk: reverse keeps the last one within the
// chunk, forward the first one at or after its start.
void RecordFind(FrameScanState& s, int64_t t);

// One compressed sample. MPEG: its video elementary stream bytes and the
// start time of the first picture in it; others: the sync-point flag.
void KeyframeGrabberCB(FrameScanState& s, const uint8_t* data, size_t length, int64_t sampleTime, bool syncPoint);

// One decoded frame of pixelCount 3-byte pixels (length bytes available).
void SolidFrameGrabberCB(FrameScanState& s, const uint8_t* frame, size_t length, int64_t sampleTime);

// True when the packet of a codec that has inter frames really starts with
// a picture that decodes on its own (the demuxer's flag alone is trusted
// for codecs whose every picture is intra).
bool ConfirmKeyframe(const std::string& codecName, const uint8_t* data, size_t length);

// The progress window of a scan.
class ScanProgress {
 public:
  virtual ~ScanProgress() = default;
  // Shows the scan position (a time).
  virtual void ShowPosition(int64_t t) = 0;
  // Handles pending input; true once "Abort Scan" has been pressed.
  virtual bool Poll() = 0;
};

// What a scan reads: the preview's source, mode and picture, with the
// picture's area and one frame's duration.
struct ScanSource : PictureSource {
  int pictureArea = 0;
  int64_t frameDuration = 0;
  // The nearest samples the chunk's run met before its start and past its
  // end (INT64_MIN, INT64_MAX: none): where the next chunk may start when
  // a header's frame times are far apart.
  int64_t sampleBefore = INT64_MIN;
  int64_t sampleAfter = INT64_MAX;
  bool streamEnded = false;  // the run read the file to its end
};

// Scan one chunk [start, end]; the result is left in s. False when the
// source cannot be read (the message has been shown) or the scan was aborted.
bool FindNextKeyframe(FrontEnd& ui, const ScanSource& src, int64_t start, int64_t end, FrameScanState& s,
                      ScanProgress& progress);
bool FindNextSolidframe(FrontEnd& ui, const ScanSource& src, int64_t start, int64_t end, FrameScanState& s,
                        ScanProgress& progress);

struct DetectRequest {
  FrameType type = FrameType::None;
  bool forward = false;
  int64_t position = 0;
  int64_t defaultStart = 0;
  int64_t defaultStop = 0;
};

// The whole "Detect": chunk after chunk up to the default start or stop,
// with the messages of each ending. Returns where the preview moves to, or
// nothing when it stays (nothing found, aborted, no type, failure).
std::optional<int64_t> DetectFrame(FrontEnd& ui, const ScanSource& src, const DetectRequest& req,
                                   ScanProgress& progress);

}  // namespace tess::preview
