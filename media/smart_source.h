#pragma once
// The smart render's source: the video packets of one stream in decode
// order, each classified from its bitstream and given the display index it
// shows at. Audio packets met on the way go to a sink, so that the source
// is read once.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/bitstream.h"
#include "media/media_probe.h"

namespace tess {

inline constexpr int64_t kUnresolved = std::numeric_limits<int64_t>::min();

struct VideoPacket {
  PacketPtr pkt;
  int64_t d = 0;               // decode index (frame number in decode order)
  int64_t disp = kUnresolved;  // display index; -1 when it cannot be known
  PictureKind kind = PictureKind::Unknown;
  bool key = false;  // decodes on its own, decided from the bitstream
  bool idr = false;
  // A copy may begin here: a keyframe that resets all decoder state (for
  // H.264 an IDR; a recovery point leaves references a copy would lose).
  bool opensRun = false;
  bool ownHeaders = false;       // carries the decoder headers itself
  std::vector<uint8_t> headers;  // keyframes: the headers valid for them
  int64_t poc = 0;
  bool pocOrdered = false;
};

// Takes the audio packets the video reader meets on its way.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void Feed(PacketPtr pkt) = 0;
  // The reader moved back: what was fed is read again.
  virtual void Clear() = 0;
};

class VideoSource {
 public:
  // False with the error in err. An AVI's frame table is counted from the
  // file unless the job counted it already (frames).
  bool Open(const std::string& path, int streamIndex, int* err, std::shared_ptr<const AviFrameCount> frames = nullptr);
  void SetAudio(int streamIndex, AudioSink* sink);

  // Reads on for the audio once the video is done: 1 read, 0 at the end.
  int PumpAudio();
  // Positions the reader at or before frame (decode order); an error when
  // the demuxer cannot get there.
  int Seek(int64_t frame);
  // The next packet in decode order once its display index is known.
  // False at the end of the stream (or a read error, in error()).
  bool Next(VideoPacket& out);

  AVStream* stream() const { return st_; }
  AVFormatContext* format() const { return ctx_.get(); }
  AVRational frameRate() const { return frameRate_; }
  double fps() const { return fps_; }
  const Mpeg4Vol& vol() const { return vol_; }
  int maxBRun() const { return maxBRun_; }
  int64_t reorder() const { return reorder_; }
  int error() const { return error_; }
  bool unpacking() const { return packed_; }
  // The frames the stream holds (an AVI's), -1 when not known.
  int64_t frameCount() const { return frameCount_; }

 private:
  int64_t StartTime() const;
  int Packed(bool* packed);
  void Unpack(PacketPtr pkt);
  void ReadIndex(std::shared_ptr<const AviFrameCount> frames);
  const std::vector<FrameSlot>& slots() const;
  bool ReadRaw(VideoPacket& out);
  bool Take(AVPacket* pkt);
  int64_t DecodeIndex(const AVPacket* pkt) const;
  void Number(const AVPacket* pkt);
  void Classify(const AVPacket* pkt, VideoPacket& p);
  void Add(VideoPacket p);
  void SetDisp(VideoPacket& p, int64_t disp);
  void ResolveLowest();
  void ResolvePeriod();
  void ResolveAtEnd();

  // Inside an IDR period the frame with the lowest picture order count
  // shows next, once this many later frames have arrived.
  static constexpr int kReorderWindow = 40;

  std::shared_ptr<const AviFrameCount> table_;  // null: not an AVI
  bool numbered_ = false;
  int64_t next_ = 0;
  int64_t frameCount_ = -1;
  int ai_ = -1;
  AudioSink* sink_ = nullptr;
  InputPtr ctx_;
  AVStream* st_ = nullptr;
  int vi_ = -1;
  AVRational frameRate_{0, 1};
  double fps_ = 0;
  AVCodecID id_ = AV_CODEC_ID_NONE;
  // Packed B-frames (an anchor and the B-frame shown before it in one
  // chunk, then a not-coded placeholder at the anchor's time) are read
  // one frame per packet: the frames after the anchor move up by one
  // chunk, into the placeholder's place.
  bool packed_ = false;
  PacketPtr delayed_;
  int anchorIncrement_ = -1;  // vop_time_increment of the last anchor VOP
  std::deque<PacketPtr> unpacked_;
  bool intraOnly_ = false;
  Mpeg4Vol vol_;
  H264Reader h264_;
  std::vector<uint8_t> headers_;
  std::deque<VideoPacket> queue_;
  // Positions counted from the seek, so that they survive the queue's
  // front being taken.
  int64_t popped_ = 0;
  int64_t pendingAnchor_ = -1;
  bool inPeriod_ = false;  // an IDR has been read since the seek
  int pending_ = 0;        // frames of the period still without a display index
  int64_t nextDisp_ = 0;
  bool eof_ = false;
  int64_t lastD_ = -1;
  int bRun_ = 0, maxBRun_ = 0;
  int64_t reorder_ = 0;
  int error_ = 0;
};

}  // namespace tess
