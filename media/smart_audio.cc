/*
 * Cuts one audio stream to a time range and writes it in step with the video, by slicing PCM,
 * copying packets or decoding to 16-bit PCM. Open settles the output format and registers the
 * track as the source's audio sink, whose Feed queues packets. SetOutput must supply the muxer
 * before anything is written. WriteUntil then works through the queue as the video advances, and
 * Finish pumps the source for the rest. Step hands each packet to the method for its mode, and
 * done_ marks the end of the range or stream.
 */
#include "media/smart_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "media/media_types.h"

namespace tess {
namespace {

// Codecs whose every frame holds the same number of samples.
bool FixedFrameCodec(AVCodecID id) {
  return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AC3 ||
         id == AV_CODEC_ID_EAC3;
}

// The time stamp of each frame of the stream, in order, from its start
// until both the time stamps and the frames counted pass until seconds.
std::vector<int64_t> ScanFramePts(const char* path, int stream, double until, double frameSeconds) {
  std::vector<int64_t> pts;
  int err = 0;
  // The scan opens an input of its own, so the reading position of the caller's source stays where
  // it is. A failure gives an empty table, and TimeOf then falls back on the packets' time stamps.
  InputPtr ctx = OpenMediaInput(path, &err);
  if (!ctx || stream < 0 || unsigned(stream) >= ctx->nb_streams) return pts;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (int(i) != stream) ctx->streams[i]->discard = AVDISCARD_ALL;
  const double tb = av_q2d(ctx->streams[stream]->time_base);
  PacketPtr pkt = NewPacket();
  while (av_read_frame(ctx.get(), pkt.get()) >= 0) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const bool ours = pkt->stream_index == stream;
    av_packet_unref(pkt.get());
    // The copy skips the same packets: those without a time or out of order.
    if (!ours || ts == AV_NOPTS_VALUE || (!pts.empty() && ts <= pts.back())) continue;
    pts.push_back(ts);
    // Either clock alone may run ahead when the stamps drift. With until at 11 s and frames of
    // 0.024 s from 0, the scan needs 459 frames as well as a stamp past 11 s.
    if (double(ts) * tb > until && double(pts.front()) * tb + double(pts.size()) * frameSeconds > until) break;
  }
  return pts;
}

}  // namespace

bool AudioTrack::Open(VideoSource& source, int streamIndex, AudioMode mode, double t0, double t1, int* err,
                      std::shared_ptr<const std::vector<int64_t>> framePts, bool wholeTable) {
  AVFormatContext* ctx = source.format();
  if (streamIndex < 0 || unsigned(streamIndex) >= ctx->nb_streams) {
    *err = AVERROR_STREAM_NOT_FOUND;
    return false;
  }
  source_ = &source;
  ai_ = streamIndex;
  st_ = ctx->streams[ai_];
  mode_ = mode;
  t0_ = t0;
  t1_ = t1;
  const AVCodecParameters* par = st_->codecpar;
  rate_ = par->sample_rate > 0 ? par->sample_rate : 1;
  // The range in samples of the source: 1.5 s at 48000 Hz is sample 72000. The PCM modes clip to
  // these, while CopyPacket compares seconds.
  s0_ = std::llround(t0 * rate_);
  s1_ = std::llround(t1 * rate_);
  outPar_.reset(avcodec_parameters_alloc());
  if (!outPar_) {
    *err = AVERROR(ENOMEM);
    return false;
  }
  if (mode == AudioMode::DecodeToPcm) {
    if (!OpenDecoder(err)) return false;
    SetPcmOutput();
  } else {
    if ((*err = avcodec_parameters_copy(outPar_.get(), par)) < 0) return false;
    // A copied MP3 or AC-3 stream is written frame by frame.
    if (par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_AC3 || par->codec_id == AV_CODEC_ID_MP2)
      outPar_->block_align = 0;
    // Sliced PCM is timed in samples; a copied stream keeps the source's time base unless
    // SetFrameClock replaces it.
    outTb_ = mode == AudioMode::PcmSlice ? AVRational{1, rate_} : st_->time_base;
    if (mode == AudioMode::PacketCopy) SetFrameClock(std::move(framePts), wholeTable);
  }
  // Every failure returns before this, so the source is not handed a track that did not open.
  source.SetAudio(ai_, this);
  return true;
}

bool AudioTrack::OpenDecoder(int* err) {
  const AVCodecParameters* par = st_->codecpar;
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) {
    *err = AVERROR_DECODER_NOT_FOUND;
    return false;
  }
  dec_.reset(avcodec_alloc_context3(dec));
  if (!dec_) {
    *err = AVERROR(ENOMEM);
    return false;
  }
  if ((*err = avcodec_parameters_to_context(dec_.get(), par)) < 0) return false;
  dec_->pkt_timebase = st_->time_base;
  return (*err = avcodec_open2(dec_.get(), dec, nullptr)) >= 0;
}

// 16-bit PCM in the source's rate, mono or stereo.
void AudioTrack::SetPcmOutput() {
  // Six channels become two, mixed down by the resampler in ConvertFrame; mono stays mono.
  const int channels = std::min(2, std::max(1, st_->codecpar->ch_layout.nb_channels));
  outPar_->codec_type = AVMEDIA_TYPE_AUDIO;
  outPar_->codec_id = AV_CODEC_ID_PCM_S16LE;
  outPar_->codec_tag = kWaveFormatPcm;
  outPar_->sample_rate = rate_;
  av_channel_layout_default(&outPar_->ch_layout, channels);
  outPar_->bits_per_coded_sample = 16;
  outPar_->block_align = channels * 2;
  outPar_->bit_rate = int64_t(rate_) * channels * 16;
  outTb_ = AVRational{1, rate_};
}

// Copied frame audio is written one frame to a tick, numbered by its place
// in the source's stream.
void AudioTrack::SetFrameClock(std::shared_ptr<const std::vector<int64_t>> known, bool wholeTable) {
  const AVCodecParameters* par = st_->codecpar;
  // Leaving spf_ at 0 makes TimeOf use the packets' own times and durations.
  if (!FixedFrameCodec(par->codec_id) || par->frame_size <= 0 || par->sample_rate <= 0) return;
  spf_ = par->frame_size;
  outTb_ = AVRational{spf_, rate_};
  // A frame that is no whole number of source ticks needs the table: 1152 samples at 44100 Hz are
  // 1152 ticks of 1/44100 s, but 1280/49 ticks of 1/1000 s.
  byteTimed_ = av_div_q(outTb_, st_->time_base).den != 1;
  if (!byteTimed_) return;
  if (known) {
    // A table passed in is not extended here, so it must reach past this track's t1_.
    framePts_ = std::move(known);
    return;
  }
  // No time stamp exceeds infinity, so a whole scan ends only when reading does.
  const double until = wholeTable ? std::numeric_limits<double>::infinity() : t1_ + 1;
  framePts_ =
      std::make_shared<const std::vector<int64_t>>(ScanFramePts(source_->format()->url, ai_, until, av_q2d(outTb_)));
}

AudioTrack::PacketTime AudioTrack::TimeOf(const AVPacket* pkt) const {
  PacketTime t;
  const double tb = av_q2d(st_->time_base);
  if (spf_ == 0) {
    t.start = double(pkt->pts) * tb;
    t.duration = pkt->duration > 0 ? double(pkt->duration) * tb : 0.0;
    return t;
  }
  t.duration = av_q2d(outTb_);
  if (!framePts_ || framePts_->empty()) {
    t.start = double(pkt->pts) * tb;
    // The stamps are regular here, so rounding finds the number: 1.2 s at 0.024 s a frame is frame
    // 50.
    t.frame = std::llround(t.start / t.duration);
    return t;
  }
  // Past the end of the table lies past the end of the range.
  const std::vector<int64_t>& table = *framePts_;
  auto it = std::lower_bound(table.begin(), table.end(), pkt->pts);
  // Picks the nearest entry, the later one on a tie: in a table of 0, 26, 52, a pts of 38 gives
  // frame 1 and 40 gives frame 2.
  if (it != table.begin() && (it == table.end() || pkt->pts - it[-1] < *it - pkt->pts)) --it;
  // A pts of 60 in that table gives frame 3, one past the last, instead of passing for frame 2.
  if (it == table.end() - 1 && pkt->pts > *it) ++it;
  t.frame = it - table.begin();
  // The start comes from the frame count, which keeps drift in the stamps out of it.
  t.start = double(table.front()) * tb + double(t.frame) * t.duration;
  return t;
}

int AudioTrack::WriteUntil(double t) {
  // An empty queue is no error: a later call goes on once more packets have been fed.
  while (!done_ && writtenUntil_ < t && !queue_.empty()) {
    int r = Step();
    if (r < 0) return r;
  }
  return 0;
}

int AudioTrack::Finish(double videoSeconds) {
  // The range can only shrink: with t0_ 10, t1_ 20 and 8 s of video, the audio ends at 18.
  t1_ = std::min(t1_, t0_ + videoSeconds);
  s1_ = std::min<int64_t>(s1_, std::llround(t1_ * rate_));
  while (!done_) {
    int r = WriteUntil(1e300);
    if (r < 0) return r;
    if (done_) break;
    r = source_->PumpAudio();
    if (r < 0) return r;
    // Nothing more can be read, so EndOfStream empties the decoder and sets done_, which ends the
    // loop.
    if (r == 0) {
      r = EndOfStream();
      if (r < 0) return r;
    }
  }
  return 0;
}

int AudioTrack::EndOfStream() {
  if (mode_ == AudioMode::DecodeToPcm && !flushed_) {
    flushed_ = true;
    // A null packet makes the decoder release the frames it still holds back.
    int r = avcodec_send_packet(dec_.get(), nullptr);
    if (r < 0 && r != AVERROR_EOF) return r;
    r = DrainDecoder();
    if (r < 0) return r;
  }
  done_ = true;
  return 0;
}

// Writes one source packet.
int AudioTrack::Step() {
  PacketPtr pkt = std::move(queue_.front());
  queue_.pop_front();
  if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
  // A packet with neither time stamp cannot be placed in the range, so it is dropped without an
  // error.
  if (pkt->pts == AV_NOPTS_VALUE) return 0;
  switch (mode_) {
    case AudioMode::PcmSlice: return SlicePcm(pkt.get());
    case AudioMode::PacketCopy: return CopyPacket(pkt.get());
    case AudioMode::DecodeToPcm: {
      int r = avcodec_send_packet(dec_.get(), pkt.get());
      // Invalid data in one packet does not end the render; the frames already decoded are still
      // collected.
      if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return r;
      return DrainDecoder();
    }
  }
  return 0;
}

int AudioTrack::WritePcm(const uint8_t* samples, int64_t first, int64_t from, int64_t to, int align) {
  // The AVI muxer starts every stream at 0: a source whose audio starts
  // later gets silence before it.
  const int64_t lead = packets_ == 0 && from > s0_ ? from - s0_ : 0;
  PacketPtr out = NewPacket();
  if (av_new_packet(out.get(), int((to - from + lead) * align)) < 0) return AVERROR(ENOMEM);
  std::fill(out->data, out->data + lead * align, uint8_t(0));
  // samples starts at sample first, so with first 47000 and from 48000 the copy skips 1000
  // samples.
  std::copy(samples + (from - first) * align, samples + (to - first) * align, out->data + lead * align);
  // With s0_ 48000 and a first from of 48480, lead is 480 and the pts 0; later packets get from -
  // s0_.
  out->pts = out->dts = from - lead - s0_;
  out->duration = to - from + lead;
  out->flags |= AV_PKT_FLAG_KEY;
  writtenUntil_ = double(to - s0_) / rate_;
  ++packets_;
  return mux_->Write(out.get(), index_, outTb_);
}

int AudioTrack::SlicePcm(AVPacket* pkt) {
  // Bytes of one sample over all channels: at 4, a packet of 4096 bytes holds 1024 samples. The
  // minimum of 1 keeps the division below valid.
  const int align = std::max(1, st_->codecpar->block_align);
  const int64_t first = av_rescale_q(pkt->pts, st_->time_base, AVRational{1, rate_});
  const int64_t count = pkt->size / align;
  const int64_t from = std::max(first, s0_), to = std::min(first + count, s1_);
  // A packet that straddles the end is clipped and written; the track is done at the first one
  // that starts at or after it.
  if (first >= s1_) {
    done_ = true;
    return 0;
  }
  if (to <= from) return 0;
  return WritePcm(pkt->data, first, from, to, align);
}

int AudioTrack::CopyPacket(AVPacket* pkt) {
  const PacketTime t = TimeOf(pkt);
  // A frame cannot be split, so its middle decides. With t0_ 10 and frames of 0.024 s, one
  // starting at 9.99 is kept with a stream start of -0.01, and one at 9.98 is dropped. A middle
  // exactly on a cut belongs to the segment that starts there.
  const double centre = t.start + t.duration / 2;
  if (centre >= t1_) {
    done_ = true;
    return 0;
  }
  if (centre < t0_) return 0;
  // The source's audio delay (or where the cut met the audio) is kept.
  if (packets_ == 0) mux_->SetStreamStart(index_, t.start - t0_);
  if (t.frame >= 0) {
    // Numbers are counted from the first frame kept: 417 becomes 0 and 419 becomes 2, so a missing
    // frame leaves its gap.
    if (firstFrame_ < 0) firstFrame_ = t.frame;
    pkt->pts = t.frame - firstFrame_;
    pkt->duration = 1;
  } else {
    if (firstPts_ == AV_NOPTS_VALUE) firstPts_ = pkt->pts;
    pkt->pts -= firstPts_;
  }
  // Two packets matched to the same frame would share a pts; after a 7, a second 7 becomes 8.
  if (pkt->pts <= lastPts_) pkt->pts = lastPts_ + 1;  // strictly increasing
  lastPts_ = pkt->pts;
  pkt->dts = pkt->pts;
  writtenUntil_ = t.start + t.duration - t0_;
  ++packets_;
  return mux_->Write(pkt, index_, outTb_);
}

int AudioTrack::DrainDecoder() {
  FramePtr frame = NewFrame();
  for (;;) {
    int r = avcodec_receive_frame(dec_.get(), frame.get());
    // Both codes are a normal end: the decoder wants another packet, or it has been flushed.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    r = ConvertFrame(frame.get());
    av_frame_unref(frame.get());
    if (r < 0) return r;
  }
}

int AudioTrack::ConvertFrame(AVFrame* frame) {
  if (!swr_) {
    SwrContext* s = nullptr;
    int r = swr_alloc_set_opts2(&s, &outPar_->ch_layout, AV_SAMPLE_FMT_S16, rate_, &frame->ch_layout,
                                AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    // owned frees the context if the setup fails; swr_ takes it only after swr_init has succeeded.
    SwrPtr owned(s);
    if (r < 0 || (r = swr_init(s)) < 0) return r < 0 ? r : AVERROR(EINVAL);
    swr_ = std::move(owned);
  }
  const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  // The first frame places the samples; after it they run on without gaps
  // or overlaps, whatever the time stamps say.
  const int64_t first =
      !placed_ && ts != AV_NOPTS_VALUE ? av_rescale_q(ts, st_->time_base, AVRational{1, rate_}) : nextSample_;
  // Set even when the first frame has no time stamp; its samples are then counted from 0.
  placed_ = true;
  const int channels = outPar_->ch_layout.nb_channels;
  std::vector<int16_t> buf(size_t(frame->nb_samples + 256) * size_t(channels));
  uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(buf.data())};
  const int got = swr_convert(swr_.get(), outPlanes, frame->nb_samples + 256,
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (got < 0) return got;
  // Advances by the samples really returned, also for frames before the range: first 48000 and got
  // 1024 put the next frame at 49024.
  nextSample_ = first + got;
  const int64_t from = std::max(first, s0_), to = std::min(first + got, s1_);
  if (first >= s1_) done_ = true;
  if (to <= from) return 0;
  return WritePcm(reinterpret_cast<const uint8_t*>(buf.data()), first, from, to, channels * 2);
}

}  // namespace tess
