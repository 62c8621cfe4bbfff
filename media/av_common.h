#pragma once
// Small helpers of the media layer: owners for FFmpeg objects, and the
// diagnostic log lines that a media job writes while its logging is on.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "job/job_record.h"
#include "job/log.h"

namespace tess {

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct BsfFreer {
  void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
// An output context with the file it may have opened.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct ParametersFreer {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFreer>;

inline PacketPtr NewPacket() { return PacketPtr(av_packet_alloc()); }
inline FramePtr NewFrame() { return FramePtr(av_frame_alloc()); }

// Hands every packet the encoder has ready to write (an FFmpeg error stops
// it); 0 once the encoder wants more input or is done.
template <class Write>
int DrainEncoder(AVCodecContext* enc, Write write) {
  PacketPtr pkt = NewPacket();
  for (;;) {
    int r = avcodec_receive_packet(enc, pkt.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    r = write(pkt.get());
    av_packet_unref(pkt.get());
    if (r < 0) return r;
  }
}

// Opens path for reading with its stream facts; null with the error in err.
InputPtr OpenMediaInput(const std::string& path, int* err, bool findStreamInfo = true);

// Log lines of a media job go out only while its logging is on.
inline void MediaLog(const JobRecord& job, const std::string& text, int64_t value = kLogNoValue) {
  if (job.logEnabled) WriteLog(text, value);
}

// The text FFmpeg gives for an error code.
std::string AvErrorText(int err);

}  // namespace tess
