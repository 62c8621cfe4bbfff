#include "media/decode_pipeline.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "media/av_common.h"

namespace tess::media {
namespace {

constexpr AVRational kUnits = {1, static_cast<int>(kUnitsPerSecond)};

CodecPtr OpenDecoder(const AVStream* st, std::string& error) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    error = "no decoder for the stream";
    return nullptr;
  }
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) {
    error = "cannot set up the decoder";
    return nullptr;
  }
  ctx->pkt_timebase = st->time_base;
  // One thread: the callers run pipelines side by side and expect frames in
  // the order they are decoded, without a frame of delay per thread.
  ctx->thread_count = 1;
  int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) {
    error = "cannot open the decoder: " + AvErrorText(rc);
    return nullptr;
  }
  return ctx;
}

}  // namespace

struct DecodePipeline::Impl {
  PipelineOptions options;
  InputPtr format;
  CodecPtr video;
  CodecPtr audio;
  int videoIndex = -1;
  int audioIndex = -1;
  int64_t originPts = 0;  // the first picture shown, in the video stream's time base
  // AVI numbers its chunks in file order and stamps no presentation times:
  // a picture's stamp is FFmpeg's guess from that count, which runs the
  // decoder's reordering delay (delayTicks) behind the file order.
  bool fileOrderStamps = false;
  int64_t delayTicks = 0;
  int64_t lastDts = AV_NOPTS_VALUE;  // of the last video packet decoded since the seek
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  // Timed pictures not delivered yet (from the seek target on), in order.
  std::deque<std::pair<FramePtr, int64_t>> ready;
  // Pictures without a time stamp of their own follow the one before; those
  // decoded before any stamp after a seek wait here for the next one.
  int64_t lastPts = AV_NOPTS_VALUE;
  std::deque<FramePtr> untimed;
  SwsPtr sws;
  SwrPtr swr;
  int swrRate = 0, swrChannels = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> scratch;
  std::vector<int16_t> samples;
  int64_t target = INT64_MIN;  // frames before it are not delivered
  bool ended = false;

  AVStream* vstream() const { return format->streams[videoIndex]; }

  int64_t ToUnits(int64_t pts, int stream) const {
    if (pts == AV_NOPTS_VALUE) return INT64_MIN;
    const AVStream* st = format->streams[stream];
    int64_t origin = av_rescale_q(originPts, vstream()->time_base, st->time_base);
    return av_rescale_q(pts - origin, st->time_base, kUnits);
  }

  int64_t FrameUnits() const {
    AVRational r = vstream()->avg_frame_rate.num ? vstream()->avg_frame_rate : vstream()->r_frame_rate;
    if (r.num <= 0 || r.den <= 0) return 0;
    return av_rescale(kUnitsPerSecond, r.den, r.num);
  }

  // A frame counts as lying at the target when it is within a quarter frame
  // of it: positions computed from a frame rate round to whole units.
  int64_t Tolerance() const {
    int64_t f = FrameUnits();
    return f > 0 ? f / 4 : 10'000;
  }

  // One frame in the video stream's time base; 0 when the rate is unknown.
  int64_t FrameTicks() const {
    AVRational r = vstream()->avg_frame_rate.num ? vstream()->avg_frame_rate : vstream()->r_frame_rate;
    if (r.num <= 0 || r.den <= 0) return 0;
    return av_rescale_q(1, av_inv_q(r), vstream()->time_base);
  }

  // Times a decoded picture and passes it on in display order. The
  // demuxer's guesses for pictures without a stamp of their own run a frame
  // late in program streams, so they are counted from the stamped ones.
  bool OnDecoded(AVFrame* f, const std::function<bool(AVFrame*, int64_t)>& onVideo) {
    const int64_t ticks = FrameTicks();
    int64_t pts = f->pts;
    // No picture of such a file may wait for a stamp: none has one. Those
    // the decoder hands over at the end (no packet to guess from) show after
    // every picture stored before them.
    if (pts == AV_NOPTS_VALUE && fileOrderStamps) pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE && fileOrderStamps && lastPts == AV_NOPTS_VALUE && lastDts != AV_NOPTS_VALUE)
      pts = lastDts + ticks;
    if (pts == AV_NOPTS_VALUE && lastPts != AV_NOPTS_VALUE && ticks > 0) pts = lastPts + ticks;
    if (pts == AV_NOPTS_VALUE && ticks > 0) {
      if (untimed.size() < 256) untimed.emplace_back(av_frame_clone(f));
      return true;
    }
    if (pts == AV_NOPTS_VALUE) pts = f->best_effort_timestamp;
    bool go = true;
    const int64_t n = static_cast<int64_t>(untimed.size());
    for (int64_t i = 0; i < n; ++i) {
      FramePtr q = std::move(untimed[static_cast<size_t>(i)]);
      if (!q) continue;
      if (go)
        go = Emit(q.get(), pts - (n - i) * ticks, onVideo);
      else
        Keep(std::move(q), pts - (n - i) * ticks);
    }
    untimed.clear();
    if (!go) {
      Keep(FramePtr(av_frame_clone(f)), pts);
      return false;
    }
    return Emit(f, pts, onVideo);
  }

  // A picture after the one that stopped the run: delivered by the next.
  void Keep(FramePtr f, int64_t pts) {
    if (!f) return;
    lastPts = pts;
    ready.emplace_back(std::move(f), ToUnits(pts, videoIndex));
  }

  // At the end of the file: waiting pictures keep the demuxer's guess;
  // those after the one that stopped the run wait for the next.
  bool FlushUntimed(const std::function<bool(AVFrame*, int64_t)>& onVideo) {
    bool go = true;
    while (!untimed.empty()) {
      FramePtr q = std::move(untimed.front());
      untimed.pop_front();
      if (!q) continue;
      const int64_t pts = q->best_effort_timestamp;
      if (go)
        go = Emit(q.get(), pts, onVideo);
      else
        Keep(std::move(q), pts);
    }
    return go;
  }

  // The start of the file, where no seek by time can land behind it.
  int SeekToStart() {
    // A demuxer that seeks by its own index keeps its frame count right
    // only when it seeks by time (AVI counts on from where it was after a
    // seek by bytes).
    const AVInputFormat* in = format->iformat;
    if (in && (in->read_seek || in->read_seek2)) {
      const int64_t first = vstream()->start_time != AV_NOPTS_VALUE ? vstream()->start_time : 0;
      if (avformat_seek_file(format.get(), videoIndex, INT64_MIN, first, first, 0) >= 0) return 0;
    }
    int rc = av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE);
    if (rc < 0) rc = avformat_seek_file(format.get(), -1, INT64_MIN, 0, 0, 0);
    return rc;
  }

  bool Emit(AVFrame* f, int64_t pts, const std::function<bool(AVFrame*, int64_t)>& onVideo) {
    if (pts != AV_NOPTS_VALUE) lastPts = pts;
    int64_t t = ToUnits(pts, videoIndex);
    if (target != INT64_MIN && t != INT64_MIN && t < target - Tolerance()) return true;
    return onVideo(f, t);
  }

  void Flush() {
    if (video) avcodec_flush_buffers(video.get());
    if (audio) avcodec_flush_buffers(audio.get());
    ready.clear();
    untimed.clear();
    lastPts = AV_NOPTS_VALUE;
    lastDts = AV_NOPTS_VALUE;
    ended = false;
  }

  bool DeliverVideo(const AVFrame* f, int64_t time, const PipelineCallbacks& cb) {
    if (!cb.video) return true;
    VideoFrame out;
    out.time = time;
    out.keyframe = f->key_frame != 0 || f->pict_type == AV_PICTURE_TYPE_I;
    if (options.layout != PixelLayout::None) {
      int w = options.outWidth > 0 ? options.outWidth : f->width;
      int h = options.outHeight > 0 ? options.outHeight : f->height;
      AVPixelFormat fmt = options.layout == PixelLayout::Rgb24TopDown ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
      sws.reset(sws_getCachedContext(sws.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                     fmt, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!sws) return true;
      // swscale writes whole vectors, past the end of a row whose length
      // is not a multiple of them: convert into padded rows, then pack.
      const size_t row = static_cast<size_t>(w) * 3;
      const size_t padded = (row + 63) & ~size_t{63};
      scratch.resize(padded * static_cast<size_t>(h) + 64);
      uint8_t* dst[4] = {scratch.data(), nullptr, nullptr, nullptr};
      int dstStride[4] = {static_cast<int>(padded), 0, 0, 0};
      if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, dstStride) < 0) return true;
      pixels.resize(row * static_cast<size_t>(h));
      const bool flip = options.layout == PixelLayout::Bgr24BottomUp;
      for (int y = 0; y < h; ++y)
        std::memcpy(pixels.data() + row * static_cast<size_t>(flip ? h - 1 - y : y),
                    scratch.data() + padded * static_cast<size_t>(y), row);
      out.width = w;
      out.height = h;
      out.pixels = pixels.data();
      out.size = pixels.size();
    } else {
      out.width = f->width;
      out.height = f->height;
    }
    return cb.video(out);
  }

  bool DeliverAudio(const AVFrame* f, const PipelineCallbacks& cb) {
    if (!cb.audio) return true;
    int64_t time = ToUnits(f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts, audioIndex);
    int64_t length = f->sample_rate > 0 ? av_rescale(f->nb_samples, kUnitsPerSecond, f->sample_rate) : 0;
    if (target != INT64_MIN && time != INT64_MIN && time + length < target) return true;
    int channels = std::min(f->ch_layout.nb_channels, 2);
    if (channels <= 0) return true;
    if (!swr || swrRate != f->sample_rate || swrChannels != f->ch_layout.nb_channels) {
      AVChannelLayout outLayout;
      av_channel_layout_default(&outLayout, channels);
      SwrContext* s = nullptr;
      if (swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, f->sample_rate,
                              const_cast<AVChannelLayout*>(&f->ch_layout), static_cast<AVSampleFormat>(f->format),
                              f->sample_rate, 0, nullptr) < 0)
        return true;
      swr.reset(s);
      if (swr_init(swr.get()) < 0) {
        swr.reset();
        return true;
      }
      swrRate = f->sample_rate;
      swrChannels = f->ch_layout.nb_channels;
    }
    int capacity = swr_get_out_samples(swr.get(), f->nb_samples);
    if (capacity <= 0) return true;
    samples.resize(static_cast<size_t>(capacity) * channels);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
    int n = swr_convert(swr.get(), out, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0) return true;
    AudioBlock block;
    block.time = time;
    block.sampleRate = f->sample_rate;
    block.channels = channels;
    block.samples = samples.data();
    block.frames = n;
    return cb.audio(block);
  }

  // Drains decoded frames of one decoder. Video frames at or after the
  // target go to onVideo; false when a callback stopped the run.
  bool Drain(AVCodecContext* ctx, bool isVideo, const PipelineCallbacks& cb,
             const std::function<bool(AVFrame*, int64_t)>& onVideo) {
    for (;;) {
      int rc = avcodec_receive_frame(ctx, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return true;  // a damaged picture is skipped, as a player would
      bool go = true;
      if (isVideo) {
        go = OnDecoded(frame.get(), onVideo);
      } else {
        go = DeliverAudio(frame.get(), cb);
      }
      av_frame_unref(frame.get());
      if (!go) return false;
    }
  }

  // Reads and decodes packets until onVideo or a callback answers false
  // (returns 1), the file ends (0) or a read fails (-1).
  int Pump(const PipelineCallbacks& cb, const std::function<bool(AVFrame*, int64_t)>& onVideo, std::string& error) {
    while (!ended) {
      int rc = av_read_frame(format.get(), packet.get());
      if (rc == AVERROR_EOF || (rc < 0 && avio_feof(format->pb))) {
        ended = true;
        bool go = true;
        if (video && !cb.packet) {
          avcodec_send_packet(video.get(), nullptr);
          go = Drain(video.get(), true, cb, onVideo) && FlushUntimed(onVideo);
        }
        if (go && audio && cb.audio) {
          avcodec_send_packet(audio.get(), nullptr);
          go = Drain(audio.get(), false, cb, onVideo);
        }
        return go ? 0 : 1;
      }
      if (rc < 0) {
        error = "read failed: " + AvErrorText(rc);
        return -1;
      }
      bool go = true;
      if (packet->stream_index == videoIndex) {
        if (cb.packet) {
          VideoPacket vp;
          // Without a presentation stamp the decoding one stands in (they
          // agree for streams without reordered pictures). A file-order
          // count times a packet by its place in the file, whatever FFmpeg
          // guessed for its B-pictures: the last one ends the file.
          int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
          if (fileOrderStamps && packet->dts != AV_NOPTS_VALUE) stamp = packet->dts + delayTicks;
          vp.time = ToUnits(stamp, videoIndex);
          vp.keyFlag = (packet->flags & AV_PKT_FLAG_KEY) != 0;
          vp.data = packet->data;
          vp.size = static_cast<size_t>(packet->size);
          vp.bytePos = packet->pos;
          go = cb.packet(vp);
        } else if (video && avcodec_send_packet(video.get(), packet.get()) >= 0) {
          if (packet->dts != AV_NOPTS_VALUE) lastDts = packet->dts;
          go = Drain(video.get(), true, cb, onVideo);
        }
      } else if (packet->stream_index == audioIndex && audio && cb.audio) {
        if (avcodec_send_packet(audio.get(), packet.get()) >= 0) go = Drain(audio.get(), false, cb, onVideo);
      }
      av_packet_unref(packet.get());
      if (!go) return 1;
    }
    return 0;
  }
};

DecodePipeline::DecodePipeline() : impl_(std::make_unique<Impl>()) {}
DecodePipeline::~DecodePipeline() = default;

bool DecodePipeline::Open(const std::string& path, const PipelineOptions& options) {
  impl_ = std::make_unique<Impl>();
  Impl& m = *impl_;
  m.options = options;
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    error_ = "cannot open " + path + ": " + AvErrorText(rc);
    return false;
  }
  m.format.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) {
    error_ = "cannot read the streams of " + path + ": " + AvErrorText(rc);
    return false;
  }
  m.videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (m.videoIndex < 0) {
    error_ = path + " has no video stream";
    return false;
  }
  AVStream* vs = raw->streams[m.videoIndex];
  m.originPts = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;
  if (raw->iformat && std::strcmp(raw->iformat->name, "avi") == 0) {
    m.fileOrderStamps = true;
    m.delayTicks = std::max(vs->codecpar->video_delay, 0) * m.FrameTicks();
    m.originPts += m.delayTicks;
  }
  if (options.video) {
    m.video = OpenDecoder(vs, error_);
    if (!m.video) return false;
  }
  if (options.audio) {
    m.audioIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, m.videoIndex, nullptr, 0);
    if (m.audioIndex >= 0) {
      std::string ignored;
      m.audio = OpenDecoder(raw->streams[m.audioIndex], ignored);
      if (!m.audio) m.audioIndex = -1;  // silent playback rather than none
    }
  }
  for (unsigned i = 0; i < raw->nb_streams; ++i)
    if (static_cast<int>(i) != m.videoIndex && static_cast<int>(i) != m.audioIndex)
      raw->streams[i]->discard = AVDISCARD_ALL;
  if (!m.packet || !m.frame) {
    error_ = "out of memory";
    return false;
  }
  return true;
}

double DecodePipeline::FrameRate() const {
  if (!impl_->format) return 0.0;
  const AVStream* vs = impl_->vstream();
  AVRational r = vs->avg_frame_rate.num ? vs->avg_frame_rate : vs->r_frame_rate;
  return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0;
}

int64_t DecodePipeline::Duration() const {
  if (!impl_->format) return 0;
  const AVStream* vs = impl_->vstream();
  if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0) return av_rescale_q(vs->duration, vs->time_base, kUnits);
  if (impl_->format->duration > 0) return av_rescale(impl_->format->duration, kUnitsPerSecond, AV_TIME_BASE);
  return 0;
}

int DecodePipeline::Width() const { return impl_->format ? impl_->vstream()->codecpar->width : 0; }
int DecodePipeline::Height() const { return impl_->format ? impl_->vstream()->codecpar->height : 0; }
double DecodePipeline::SampleAspect() const {
  if (!impl_->format) return 1.0;
  const AVRational sar = av_guess_sample_aspect_ratio(impl_->format.get(), impl_->vstream(), nullptr);
  return sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
}
bool DecodePipeline::HasAudio() const { return impl_->audio != nullptr; }
int DecodePipeline::AudioSampleRate() const { return impl_->audio ? impl_->audio->sample_rate : 0; }
int DecodePipeline::AudioChannels() const {
  return impl_->audio ? std::min(impl_->audio->ch_layout.nb_channels, 2) : 0;
}
std::string DecodePipeline::VideoCodecName() const {
  return impl_->format ? avcodec_get_name(impl_->vstream()->codecpar->codec_id) : "";
}

bool DecodePipeline::ReordersUnstamped() const { return impl_->fileOrderStamps && impl_->delayTicks > 0; }

std::string DecodePipeline::FormatName() const {
  return impl_->format && impl_->format->iformat ? impl_->format->iformat->name : "";
}

bool DecodePipeline::Seek(int64_t t, int64_t bytePos) {
  Impl& m = *impl_;
  if (!m.format) return false;
  AVStream* vs = m.vstream();
  if (bytePos >= 0) {
    if (av_seek_frame(m.format.get(), -1, bytePos, AVSEEK_FLAG_BYTE) < 0) {
      error_ = "cannot seek";
      return false;
    }
    m.Flush();
    m.target = t;
    return true;
  }
  // The demuxer's keyframe before a time can lie after it in a stream it
  // indexes poorly: step back further until the first picture decoded is
  // not beyond the target.
  int64_t back = 0;
  for (int attempt = 0;; ++attempt) {
    int64_t want = std::max<int64_t>(t - back, 0);
    // A file-order count seeks by its own numbers: a keyframe shows no
    // earlier than its place in the file.
    int64_t ts = m.originPts - m.delayTicks + av_rescale_q(want, kUnits, vs->time_base);
    // From the start of the file when the demuxer could not get before t.
    const bool fromStart = want == 0 && back > 0;
    int rc = fromStart ? -1 : av_seek_frame(m.format.get(), m.videoIndex, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0 && want == 0) rc = m.SeekToStart();
    if (rc < 0) {
      error_ = "cannot seek: " + AvErrorText(rc);
      return false;
    }
    m.Flush();
    m.target = t;
    if (!m.video) return true;
    // Look at the first frame at or after the target; keep it for Run.
    int64_t first = INT64_MIN;
    PipelineCallbacks none;
    std::string err;
    int64_t savedTarget = m.target;
    m.target = INT64_MIN;
    int r = m.Pump(
        none,
        [&](AVFrame* f, int64_t time) {
          if (first == INT64_MIN) first = time;
          if (time != INT64_MIN && time < savedTarget - m.Tolerance()) return true;
          m.ready.emplace_back(FramePtr(av_frame_clone(f)), time);
          return false;
        },
        err);
    m.target = savedTarget;
    if (r < 0) {
      error_ = err;
      return false;
    }
    const bool beyond = first != INT64_MIN && first > t + m.Tolerance();
    if (!beyond || fromStart || attempt >= 12) return true;
    back = back == 0 ? kUnitsPerSecond : back * 2;
  }
}

bool DecodePipeline::AtEnd() const { return impl_->ended; }

bool DecodePipeline::Run(const PipelineCallbacks& callbacks) {
  Impl& m = *impl_;
  if (!m.format) return false;
  while (!m.ready.empty()) {
    auto [f, t] = std::move(m.ready.front());
    m.ready.pop_front();
    if (!callbacks.packet && !m.DeliverVideo(f.get(), t, callbacks)) return true;
  }
  auto onVideo = [&](AVFrame* f, int64_t t) { return m.DeliverVideo(f, t, callbacks); };
  // Frames the decoder finished while Seek looked for the target come first.
  if (m.video && !callbacks.packet && !m.Drain(m.video.get(), true, callbacks, onVideo)) return true;
  std::string err;
  int r = m.Pump(callbacks, onVideo, err);
  if (r < 0) {
    error_ = err;
    return false;
  }
  return true;
}

}  // namespace tess::media
