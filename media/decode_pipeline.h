#pragma once
// A decode pipeline on FFmpeg's libraries: opens a media file, demuxes it and
// hands each decoded video frame (optionally converted to packed 24-bit RGB),
// each decoded audio block, or each compressed video packet to a callback.
// Seeks are frame-accurate: to the keyframe before, then decoding forward.
// Times are 100-ns units from the start of the video stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tess::media {

inline constexpr int64_t kUnitsPerSecond = 10'000'000;

// How a decoded video frame is delivered.
enum class PixelLayout {
  None,           // no conversion: the frame's data is not delivered
  Rgb24TopDown,   // R,G,B bytes, first row first
  Bgr24BottomUp,  // B,G,R bytes, last row first (the bitmap file's own order)
};

struct PipelineOptions {
  bool video = true;
  bool audio = false;  // decode audio as interleaved signed 16-bit
  PixelLayout layout = PixelLayout::None;
  int outWidth = 0;  // converted size; 0 keeps the decoded size
  int outHeight = 0;
};

struct VideoFrame {
  int64_t time = 0;                 // presentation time
  bool keyframe = false;            // the decoder marked it as a key picture
  int width = 0, height = 0;        // of pixels (the converted size)
  const uint8_t* pixels = nullptr;  // width * height * 3 bytes, no row padding
  size_t size = 0;
};

struct AudioBlock {
  int64_t time = 0;
  int sampleRate = 0;
  int channels = 0;
  const int16_t* samples = nullptr;  // interleaved
  int frames = 0;                    // samples per channel
};

struct VideoPacket {
  int64_t time = 0;      // presentation time (else decoding time; in an AVI its place in the file),
                         // INT64_MIN when unknown
  bool keyFlag = false;  // the demuxer's keyframe flag
  const uint8_t* data = nullptr;
  size_t size = 0;
  int64_t bytePos = -1;  // file offset of the packet, -1 when unknown
};

// Each callback returns false to stop the run.
struct PipelineCallbacks {
  std::function<bool(const VideoFrame&)> video;
  std::function<bool(const AudioBlock&)> audio;
  // Compressed video packets; when set, video is not decoded at all.
  std::function<bool(const VideoPacket&)> packet;
};

class DecodePipeline {
 public:
  DecodePipeline();
  ~DecodePipeline();
  DecodePipeline(const DecodePipeline&) = delete;
  DecodePipeline& operator=(const DecodePipeline&) = delete;

  // False with a reason in error() when the file cannot be opened or has no
  // decodable video stream (no audio stream is not an error).
  bool Open(const std::string& path, const PipelineOptions& options);
  const std::string& error() const { return error_; }

  double FrameRate() const;  // frames per second, 0 when unknown
  int64_t Duration() const;  // 0 when unknown
  int Width() const;
  int Height() const;
  double SampleAspect() const;  // a pixel's width over its height, 1 when unknown
  bool HasAudio() const;
  int AudioSampleRate() const;
  int AudioChannels() const;
  // Codec name of the video stream ("mpeg1video", "h264", ...).
  std::string VideoCodecName() const;
  // The demuxer's name ("mpeg" for a program stream, "avi", ...).
  std::string FormatName() const;
  // True when the pictures show in another order than the file holds them
  // and the file stamps no presentation times (an AVI with B-frames): a
  // packet's time is then not the time its picture shows.
  bool ReordersUnstamped() const;

  // Positions the pipeline so that the next video frame delivered is the
  // first one whose time is at least t. bytePos, when not negative, is a
  // file offset known to lie at or before a keyframe preceding t (for
  // program streams, whose time stamps seek poorly); otherwise the demuxer
  // seeks by time. False when the file cannot be positioned.
  bool Seek(int64_t t, int64_t bytePos = -1);
  // Demuxes and decodes until a callback returns false or the file ends.
  // Frames before the last Seek's target are not delivered. Returns false
  // on a read or decode failure that stopped the run (error() says why).
  bool Run(const PipelineCallbacks& callbacks);
  // The last Run read the file to its end (no callback stopped it first).
  bool AtEnd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace tess::media
