#pragma once
// The smart render's audio: the source's first audio stream over [t0, t1),
// written as the video advances so that the segment is interleaved.

#include <deque>
#include <memory>
#include <vector>

#include "media/av_common.h"
#include "media/smart_muxer.h"
#include "media/smart_source.h"

namespace tess {

enum class AudioMode { PcmSlice, PacketCopy, DecodeToPcm };

class AudioTrack : public AudioSink {
 public:
  // False with the error in err. A byte-timed frame stream's frame table is
  // read from the source (up to t1, or whole when wholeTable is set) unless
  // framePts holds it already.
  bool Open(VideoSource& source, int streamIndex, AudioMode mode, double t0, double t1, int* err,
            std::shared_ptr<const std::vector<int64_t>> framePts = nullptr, bool wholeTable = false);
  // That table, null when the stream needs none.
  const std::shared_ptr<const std::vector<int64_t>>& framePts() const { return framePts_; }

  const AVCodecParameters* outputParameters() const { return outPar_.get(); }
  AVRational outputTimeBase() const { return outTb_; }
  void SetOutput(SegmentMuxer* mux, int index) {
    mux_ = mux;
    index_ = index;
  }
  // The packets written so far.
  int packets() const { return packets_; }

  void Feed(PacketPtr pkt) override { queue_.push_back(std::move(pkt)); }
  void Clear() override { queue_.clear(); }

  // Writes what starts before t seconds of segment time, of the packets
  // read so far.
  int WriteUntil(double t);
  // The rest, up to the end the video really reached (the source's video
  // may end before its audio).
  int Finish(double videoSeconds);

 private:
  bool OpenDecoder(int* err);
  void SetPcmOutput();
  int EndOfStream();
  int Step();
  int SlicePcm(AVPacket* pkt);
  // Where a copied packet lies in the source: seconds, and its frame
  // number when the stream is timed by frames (-1 otherwise).
  struct PacketTime {
    double start = 0, duration = 0;
    int64_t frame = -1;
  };
  void SetFrameClock(std::shared_ptr<const std::vector<int64_t>> known, bool wholeTable);
  PacketTime TimeOf(const AVPacket* pkt) const;
  int CopyPacket(AVPacket* pkt);
  int DrainDecoder();
  int ConvertFrame(AVFrame* frame);
  // Writes samples [from, to) of a run of 16-bit samples that begins at
  // sample first.
  int WritePcm(const uint8_t* samples, int64_t first, int64_t from, int64_t to, int align);

  VideoSource* source_ = nullptr;
  std::deque<PacketPtr> queue_;
  AVStream* st_ = nullptr;
  int ai_ = -1;
  AudioMode mode_ = AudioMode::PacketCopy;
  double t0_ = 0, t1_ = 0;
  int rate_ = 1;
  int64_t s0_ = 0, s1_ = 0;
  ParametersPtr outPar_;
  AVRational outTb_{1, 1};
  SegmentMuxer* mux_ = nullptr;
  int index_ = -1;
  bool done_ = false;
  bool flushed_ = false;
  double writtenUntil_ = 0;
  int64_t firstPts_ = AV_NOPTS_VALUE;
  int64_t lastPts_ = -1;
  // Frame audio (MPEG audio, AC-3) is timed by its frames of spf_ samples.
  // A header that times it by bytes gives time stamps that drift with a
  // variable bit rate: then the frames are counted from the stream's start
  // (framePts_ holds each frame's time stamp, in order).
  int spf_ = 0;
  bool byteTimed_ = false;
  std::shared_ptr<const std::vector<int64_t>> framePts_;
  int64_t firstFrame_ = -1;
  CodecPtr dec_;
  SwrPtr swr_;
  int64_t nextSample_ = 0;
  bool placed_ = false;
  int packets_ = 0;
};

}  // namespace tess
