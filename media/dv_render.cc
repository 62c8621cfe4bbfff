#include "media/dv_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/dv_profile.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "job/job_record.h"
#include "job/log.h"
#include "media/av_common.h"
#include "media/dv_avi.h"
#include "media/dv_riff_writer.h"
#include "media/render_errors.h"
#include "platform/file.h"

namespace tess {
namespace {

// Open end of a range. SampleOf and DvSampleOf return it unchanged, since scaling it would
// overflow.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

class Render {
 public:
  Render(JobRecord& job, const DvRenderRequest& r) : job_(job), r_(r) {}
  bool Run();
  DvRenderStats stats() const { return {frames_out_, damaged_}; }

 private:
  // Where the frames and the audio go.
  enum class Output { Type1Copy, Type1Mux, Type2 };

  void Log(const std::string& text, int64_t value = kLogNoValue) {
    if (job_.logEnabled) WriteLog(text, value);
  }
  bool Fail(const std::string& message, const std::string& logLabel, int err);
  bool OpenSource();
  bool SeekTo(int64_t frame);
  int64_t FrameOf(const AVPacket& p) const;
  int64_t SampleOf(int stream, int64_t frame) const;
  int64_t DvSampleOf(int stream, int64_t frame) const;
  int DvSamplesFor(int stream, int64_t frameInSegment) const;

  bool OpenType2();
  bool OpenMux();
  bool PutVideo(const uint8_t* data, size_t size);
  const uint8_t* FrameInPlace(const AVPacket& p, size_t inPlace);
  bool PutAudio(int stream, const uint8_t* data, size_t bytes);
  bool WriteType2Video(const uint8_t* data, size_t size);
  bool WriteType2Audio(int stream, const uint8_t* data, size_t bytes);
  bool WriteType2Packet(int stream, const AVPacket& p, int64_t sample);
  bool FlushMux(bool atEnd);
  bool MuxOne(const std::vector<uint8_t>& frame, bool withQueuedAudio);
  bool EmitType1(const uint8_t* data, size_t size);
  bool Progress();
  bool Finish();
  void Cleanup();

  // Where the read of the range stands.
  struct RangeRead {
    std::vector<bool> audioDone, audioSeen;  // per audio stream
    bool videoDone = false;
    bool restarted = false;  // read again from the source's start
  };
  bool ReadRange();
  bool RangeReadDone(const RangeRead& rr) const;
  bool TakeVideo(const AVPacket& p, RangeRead& rr);
  void PacketSamples(int s, const AVPacket& p, int64_t& at, int64_t& n) const;
  bool TakeType2Audio(int s, const AVPacket& p, RangeRead& rr);

  JobRecord& job_;
  const DvRenderRequest& r_;
  InputPtr in_;
  int video_ = -1;
  // A position in this list is the stream argument of the audio methods and the index into the
  // other audio vectors; it maps to output stream position + 1.
  std::vector<int> audio_;     // source stream numbers of the audio streams
  std::vector<size_t> block_;  // bytes per sample of each, 0 when not PCM
  AVRational fps_{0, 1};
  int64_t first_ = 0, last_ = kEnd;  // frames [first_, last_)
  Output output_ = Output::Type2;

  // Type-2 output through the AVI muxer.
  AVFormatContext* out_ = nullptr;
  bool header_written_ = false;
  std::vector<int64_t> audio_written_;  // samples per output audio stream

  // Type-1 output.
  std::unique_ptr<CType1AviWriter> writer_;
  // The DV multiplexer (FFmpeg's "dv" muxer) into memory.
  AVFormatContext* mux_ = nullptr;
  std::vector<uint8_t> mux_bytes_;
  std::deque<std::vector<uint8_t>> pending_;  // video frames waiting for audio
  std::vector<std::vector<uint8_t>> audio_queue_;
  int64_t mux_frames_in_ = 0;  // frames the multiplexer was given
  bool prerolled_ = false;
  size_t mux_skip_ = 0;  // bytes of pre-roll frames still to drop
  // Taken from the first video packet. The multiplexer's output is cut into pieces of this size,
  // so the frames have to be equally long.
  size_t frame_size_ = 0;

  // Audio of a Type-2 source: the next sample expected per stream.
  std::vector<int64_t> audio_next_;
  int64_t frames_out_ = 0;
  int mux_error_ = AVERROR(EINVAL);  // why the multiplexer refused
  int64_t last_video_frame_ = -1;    // of a Type-1 source: audio belongs to it
  size_t whole_frame_ = 0;           // bytes of one DV frame of the stream, 0 unknown
  int64_t next_frame_ = 0;           // the frame expected next in the range
  int64_t damaged_ = 0;              // frames of the range left out
  int write_error_ = 0;              // errno of the segment's failed create or write
  File source_;                      // the source's bytes, for frames an index puts off their chunk
  std::vector<uint8_t> window_;      // the bytes around such a frame
  int64_t moved_ = 0;                // frames read from where their chunk really is
  bool seekable_ = true;             // a seek gives the frames their numbers

  // r, after taking the errno of a failed open or write of the Type-2 file.
  int NoteIo(int r);
};

int Render::NoteIo(int r) {
  const int io = r < 0 && out_ && out_->pb && out_->pb->error < 0 ? out_->pb->error : 0;
  if (write_error_ == 0 && io < 0) write_error_ = ErrnoOfAvError(io);
  return r;
}

bool Render::Fail(const std::string& message, const std::string& logLabel, int err) {
  if (write_error_ == 0 && writer_) write_error_ = writer_->writeError();
  Cleanup();
  job_.ui->MessageBox(message + WriteErrorLine(r_.segmentPath, write_error_), Buttons::Ok, Icon::Error);
  if (!logLabel.empty()) Log("AVI_SmartSplit:  " + logLabel, err);
  return false;
}

// Works at whatever stage the setup has reached: null parts are skipped, and released ones are
// nulled, so a second call does no harm. Run also uses it to drop a half-built multiplexer.
void Render::Cleanup() {
  if (mux_) {
    if (mux_->pb) {
      // The I/O layer may have replaced the buffer it was given, so the one it holds now is freed.
      // avio_context_free does not free it.
      av_freep(&mux_->pb->buffer);
      avio_context_free(&mux_->pb);
    }
    avformat_free_context(mux_);
    mux_ = nullptr;
  }
  if (out_) {
    if (out_->pb) avio_closep(&out_->pb);
    avformat_free_context(out_);
    out_ = nullptr;
    DeleteFile(r_.segmentPath);
  }
  if (writer_) {
    writer_->Discard();
    writer_.reset();
  }
}

bool Render::OpenSource() {
  AVFormatContext* ic = nullptr;
  int err = avformat_open_input(&ic, r_.sourcePath.c_str(), nullptr, nullptr);
  if (err < 0) return false;
  in_.reset(ic);
  if ((err = avformat_find_stream_info(ic, nullptr)) < 0) return false;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* p = ic->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->codec_id == AV_CODEC_ID_DVVIDEO && video_ < 0) video_ = int(i);
    if (p->codec_type != AVMEDIA_TYPE_AUDIO || p->ch_layout.nb_channels <= 0 || p->sample_rate <= 0) continue;
    audio_.push_back(int(i));
    // PCM is cut to the sample; anything else moves by whole packets.
    const int bits = av_get_bits_per_sample(p->codec_id);
    const bool pcm = p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT && bits > 0 && bits % 8 == 0;
    block_.push_back(pcm ? size_t(bits / 8) * size_t(p->ch_layout.nb_channels) : 0);
  }
  if (video_ < 0) return false;
  const AVStream* v = ic->streams[video_];
  fps_ = v->r_frame_rate.num > 0 && v->r_frame_rate.den > 0 ? v->r_frame_rate : av_inv_q(v->time_base);
  if (fps_.num <= 0 || fps_.den <= 0) return false;
  const AVCodecParameters* vp = v->codecpar;
  if (const AVDVProfile* sys = av_dv_codec_profile2(vp->width, vp->height, AVPixelFormat(vp->format), fps_))
    whole_frame_ = size_t(sys->frame_size);
  return true;
}

// Rounds to the nearest frame, so a timestamp slightly off the grid still finds its frame: at 25
// frames a second, 1999 ms and 2001 ms both give 50. Without a timestamp the result is -1, which
// ReadRange drops as lying before the range.
int64_t Render::FrameOf(const AVPacket& p) const {
  const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
  if (ts == AV_NOPTS_VALUE) return -1;
  return av_rescale_q_rnd(ts, in_->streams[video_]->time_base, av_inv_q(fps_),
                          AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// The first sample of the audio that goes with frame (rounded down), so
// consecutive segments share out the audio without a gap or an overlap.
int64_t Render::SampleOf(int stream, int64_t frame) const {
  if (frame == kEnd) return kEnd;
  const int rate = in_->streams[audio_[size_t(stream)]]->codecpar->sample_rate;
  // At 48000 Hz and 30000/1001 frames a second a frame lasts 1601.6 samples, so frames 1, 2 and 5
  // begin at samples 1601, 3203 and 8008.
  return av_rescale_rnd(frame, int64_t(rate) * fps_.den, fps_.num, AV_ROUND_DOWN);
}

// Samples the DV multiplexer takes for the n-th frame it assembles: a fixed
// count at 25 frames a second, the five-frame pattern at 29.97.
int Render::DvSamplesFor(int stream, int64_t n) const {
  const AVCodecParameters* v = in_->streams[video_]->codecpar;
  const int rate = in_->streams[audio_[size_t(stream)]]->codecpar->sample_rate;
  if (fps_.num == 25 * fps_.den) return rate / 25;
  const AVDVProfile* sys = av_dv_codec_profile2(v->width, v->height, AVPixelFormat(v->format), fps_);
  // Without a matching DV profile the count is the distance between neighbouring frame starts,
  // which adds up without drift.
  if (!sys) return int(SampleOf(stream, n + 1) - SampleOf(stream, n));
  return sys->audio_samples_dist[n % 5];
}

// The first sample of frame when every frame holds the samples the DV
// multiplexer gives it, counted from the source's first frame.
int64_t Render::DvSampleOf(int stream, int64_t frame) const {
  if (frame == kEnd || fps_.num == 25 * fps_.den) return SampleOf(stream, frame);
  // Whole five-frame cycles plus the frames passed in the current one. With a pattern of 1600,
  // 1602, 1602, 1602, 1602, frame 7 starts at 8008 + 1600 + 1602 = 11210, where SampleOf gives
  // 11211.
  int64_t cycle = 0, part = 0;
  for (int j = 0; j < 5; ++j) {
    cycle += DvSamplesFor(stream, j);
    if (j < frame % 5) part += DvSamplesFor(stream, j);
  }
  return frame / 5 * cycle + part;
}

// True when the source was positioned ahead of the start; false when it is
// read from its beginning.
bool Render::SeekTo(int64_t frame) {
  // A second ahead of the range, so the audio of a Type-2 source starts at
  // or before the range's first sample.
  const int64_t lead = std::max<int64_t>(0, frame - (fps_.num + fps_.den - 1) / fps_.den);
  // At 30000/1001 the lead is 30 frames: frame 100 seeks to 70, and frames up to 30 need no seek.
  // The backward flag can land earlier still, so ReadRange has to skip what precedes the range.
  if (lead == 0) return false;
  const int64_t ts = av_rescale_q(lead, av_inv_q(fps_), in_->streams[video_]->time_base);
  return av_seek_frame(in_.get(), video_, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool Render::OpenType2() {
  int err = avformat_alloc_output_context2(&out_, nullptr, "avi", r_.segmentPath.c_str());
  if (err < 0 || !out_) return false;
  AVStream* vs = avformat_new_stream(out_, nullptr);
  if (!vs || avcodec_parameters_copy(vs->codecpar, in_->streams[video_]->codecpar) < 0) return false;
  vs->codecpar->codec_tag = MKTAG('d', 'v', 's', 'd');
  vs->time_base = av_inv_q(fps_);
  vs->avg_frame_rate = fps_;
  vs->r_frame_rate = fps_;
  for (int s : audio_) {
    AVStream* as = avformat_new_stream(out_, nullptr);
    if (!as || avcodec_parameters_copy(as->codecpar, in_->streams[s]->codecpar) < 0) return false;
    as->codecpar->codec_tag = 0;
    as->time_base = AVRational{1, as->codecpar->sample_rate};
  }
  if (int e = avio_open(&out_->pb, r_.segmentPath.c_str(), AVIO_FLAG_WRITE); e < 0) {
    write_error_ = ErrnoOfAvError(e);
    return false;
  }
  if (NoteIo(avformat_write_header(out_, nullptr)) < 0) return false;
  header_written_ = true;
  audio_written_.assign(audio_.size(), 0);
  return true;
}

// Runs when the I/O context flushes its buffer. The bytes collect in mux_bytes_ until FlushMux
// takes them out.
int MuxWrite(void* opaque, uint8_t* buf, int size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(opaque);
  bytes->insert(bytes->end(), buf, buf + size);
  return size;
}

// False when the DV multiplexer does not take these streams (for example
// two stereo streams into a 25 Mbit/s frame).
bool Render::OpenMux() {
  // A false return may leave mux_ half built; Run then calls Cleanup and goes on with Type-2.
  if (avformat_alloc_output_context2(&mux_, nullptr, "dv", nullptr) < 0 || !mux_) return false;
  AVStream* vs = avformat_new_stream(mux_, nullptr);
  if (!vs || avcodec_parameters_copy(vs->codecpar, in_->streams[video_]->codecpar) < 0) return false;
  vs->codecpar->codec_tag = 0;
  vs->time_base = av_inv_q(fps_);
  for (int s : audio_) {
    AVStream* as = avformat_new_stream(mux_, nullptr);
    if (!as || avcodec_parameters_copy(as->codecpar, in_->streams[s]->codecpar) < 0) return false;
    as->codecpar->codec_tag = 0;
    as->time_base = AVRational{1, as->codecpar->sample_rate};
  }
  constexpr int kIoBuffer = 65536;
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!buf) return false;
  // On success the context takes over buf, which is from then on released through
  // mux_->pb->buffer. On failure it still has to be freed here.
  mux_->pb = avio_alloc_context(buf, kIoBuffer, 1, &mux_bytes_, nullptr, MuxWrite, nullptr);
  if (!mux_->pb) {
    av_free(buf);
    return false;
  }
  mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
  const int err = avformat_write_header(mux_, nullptr);
  if (err < 0) {
    // Kept for the warning Run logs; earlier failures leave the initial EINVAL.
    mux_error_ = err;
    return false;
  }
  audio_queue_.assign(audio_.size(), {});
  return true;
}

bool Render::EmitType1(const uint8_t* data, size_t size) {
  if (!writer_) {
    auto facts = ParseDvFrame(data, size);
    const AVCodecParameters* v = in_->streams[video_]->codecpar;
    CType1AviWriter::Format f;
    f.rate = uint32_t(fps_.num);
    f.scale = uint32_t(fps_.den);
    f.width = uint32_t(v->width);
    f.height = uint32_t(v->height);
    if (facts) f.info = facts->info;
    writer_ = std::make_unique<CType1AviWriter>();
    if (!writer_->Open(r_.segmentPath, f)) {
      write_error_ = writer_->writeError();
      return false;
    }
  }
  return writer_->AddFrame(data, size);
}

bool Render::WriteType2Video(const uint8_t* data, size_t size) {
  PacketPtr p(av_packet_alloc());
  if (!p || av_new_packet(p.get(), int(size)) < 0) return false;
  std::memcpy(p->data, data, size);
  p->stream_index = 0;
  p->pts = p->dts = frames_out_;
  p->duration = 1;
  p->flags |= AV_PKT_FLAG_KEY;
  av_packet_rescale_ts(p.get(), av_inv_q(fps_), out_->streams[0]->time_base);
  return NoteIo(av_interleaved_write_frame(out_, p.get())) >= 0;
}

bool Render::WriteType2Audio(int stream, const uint8_t* data, size_t bytes) {
  const AVCodecParameters* a = in_->streams[audio_[size_t(stream)]]->codecpar;
  const size_t block = block_[size_t(stream)];
  if (bytes == 0) return true;
  PacketPtr p(av_packet_alloc());
  if (!p || av_new_packet(p.get(), int(bytes)) < 0) return false;
  std::memcpy(p->data, data, bytes);
  AVStream* os = out_->streams[stream + 1];
  p->stream_index = stream + 1;
  p->pts = p->dts = audio_written_[size_t(stream)];
  p->duration = int64_t(bytes / block);
  p->flags |= AV_PKT_FLAG_KEY;
  audio_written_[size_t(stream)] += int64_t(bytes / block);
  av_packet_rescale_ts(p.get(), AVRational{1, a->sample_rate}, os->time_base);
  return NoteIo(av_interleaved_write_frame(out_, p.get())) >= 0;
}

// A packet of compressed audio, unchanged, at its place after the range's
// first sample.
bool Render::WriteType2Packet(int stream, const AVPacket& p, int64_t sample) {
  const AVStream* is = in_->streams[audio_[size_t(stream)]];
  PacketPtr q(av_packet_clone(&p));
  if (!q) return false;
  const AVRational samples{1, is->codecpar->sample_rate};
  q->stream_index = stream + 1;
  q->pts = q->dts = sample;
  q->duration = p.duration > 0 ? av_rescale_q(p.duration, is->time_base, samples) : 0;
  q->pos = -1;
  av_packet_rescale_ts(q.get(), samples, out_->streams[stream + 1]->time_base);
  return NoteIo(av_interleaved_write_frame(out_, q.get())) >= 0;
}

// One frame into the multiplexer: its audio first (a frame is assembled
// when its video arrives), from the queues or silence.
bool Render::MuxOne(const std::vector<uint8_t>& frame, bool withQueuedAudio) {
  for (size_t i = 0; i < audio_.size(); ++i) {
    // The share of one frame, for example 1920 samples * 4 bytes = 7680. The ready test in
    // FlushMux must compute it the same way, or the queue could be short here in mid-range.
    const size_t need = size_t(DvSamplesFor(int(i), mux_frames_in_)) * block_[i];
    PacketPtr p(av_packet_alloc());
    if (!p || av_new_packet(p.get(), int(need)) < 0) return false;
    if (withQueuedAudio) {
      std::vector<uint8_t>& q = audio_queue_[i];
      // The queue can be short only in the final flush. Zeros fill it up, which keeps the copy and
      // the erase within its bounds.
      if (q.size() < need) q.resize(need, 0);
      std::memcpy(p->data, q.data(), need);
      q.erase(q.begin(), q.begin() + long(need));
    } else {
      std::memset(p->data, 0, need);
    }
    p->stream_index = int(i) + 1;
    p->pts = p->dts = av_rescale_q(mux_frames_in_, av_inv_q(fps_), mux_->streams[i + 1]->time_base);
    if (av_write_frame(mux_, p.get()) < 0) return false;
  }
  PacketPtr p(av_packet_alloc());
  if (!p || av_new_packet(p.get(), int(frame.size())) < 0) return false;
  std::memcpy(p->data, frame.data(), frame.size());
  p->stream_index = 0;
  p->pts = p->dts = av_rescale_q(mux_frames_in_, av_inv_q(fps_), mux_->streams[0]->time_base);
  p->flags |= AV_PKT_FLAG_KEY;
  if (av_write_frame(mux_, p.get()) < 0) return false;
  // Pushes the assembled bytes through MuxWrite now; left in the I/O buffer, they would be
  // invisible to FlushMux.
  avio_flush(mux_->pb);
  ++mux_frames_in_;
  return true;
}

// Hands the multiplexer every waiting frame whose audio has arrived (all of
// them at the end, the missing audio as silence) and moves the frames it
// assembled into the Type-1 file.
bool Render::FlushMux(bool atEnd) {
  if (!prerolled_ && !pending_.empty()) {
    // At 29.97 the multiplexer's five-frame sample pattern counts from its
    // own first frame: frames given to it and dropped bring its count to the
    // source's, so the segments share out the source's audio exactly.
    prerolled_ = true;
    if (fps_.num != 25 * fps_.den) {
      // With first_ = 103 the waiting frame goes in three times with zeroed audio, at counts 0, 1
      // and 2. Its real turn then gets count 3, equal to 103 % 5, and the three extra frames are
      // dropped by their size. The audio queues stay untouched meanwhile.
      for (int64_t n = 0; n < first_ % 5; ++n) {
        if (!MuxOne(pending_.front(), false)) return false;
        mux_skip_ += frame_size_;
      }
    }
  }
  while (!pending_.empty()) {
    bool ready = true;
    for (size_t i = 0; i < audio_.size() && !atEnd; ++i)
      ready = ready && audio_queue_[i].size() >= size_t(DvSamplesFor(int(i), mux_frames_in_)) * block_[i];
    // Waiting is no failure: the frame stays in pending_ until a later packet or Finish brings
    // control back here.
    if (!ready) return true;
    if (!MuxOne(pending_.front(), true)) return false;
    pending_.pop_front();
    // Pre-roll bytes are taken off the front first, then whole frames go to the file. A partial
    // frame stays in mux_bytes_ for the next turn.
    size_t used = std::min(mux_skip_, mux_bytes_.size());
    mux_skip_ -= used;
    while (mux_bytes_.size() - used >= frame_size_) {
      if (!EmitType1(mux_bytes_.data() + used, frame_size_)) return false;
      used += frame_size_;
    }
    mux_bytes_.erase(mux_bytes_.begin(), mux_bytes_.begin() + long(used));
  }
  return true;
}

bool Render::PutVideo(const uint8_t* data, size_t size) {
  bool ok = true;
  switch (output_) {
    case Output::Type1Copy: ok = EmitType1(data, size); break;
    case Output::Type1Mux:
      if (frame_size_ == 0) frame_size_ = size;
      pending_.emplace_back(data, data + size);
      ok = FlushMux(false);
      break;
    case Output::Type2: ok = WriteType2Video(data, size); break;
  }
  if (!ok) return false;
  ++frames_out_;
  return true;
}

bool Render::PutAudio(int stream, const uint8_t* data, size_t bytes) {
  switch (output_) {
    case Output::Type1Copy: return true;  // already inside the frames
    case Output::Type1Mux:
      // The new samples may complete the frame at the head of pending_, so it is tried at once.
      audio_queue_[size_t(stream)].insert(audio_queue_[size_t(stream)].end(), data, data + bytes);
      return FlushMux(false);
    case Output::Type2: return WriteType2Audio(stream, data, bytes);
  }
  return false;
}

// False when the user aborted.
bool Render::Progress() {
  if (frames_out_ % 5 != 0) return true;
  if (job_.AbortRequested()) return false;
  const double t = std::trunc(r_.start + double(frames_out_) * av_q2d(av_inv_q(fps_)));
  float fraction = 0;
  if (r_.edit)
    fraction = r_.stop > r_.start ? float((t - r_.start) / (r_.stop - r_.start)) : 0.0f;
  else
    fraction = r_.duration > 0 ? float(t / r_.duration) : 0.0f;
  ShowSegmentProgress(*job_.ui, int64_t(t), fraction, r_.edit, r_.fileSizeKB);
  return true;
}

bool Render::RangeReadDone(const RangeRead& rr) const {
  if (!rr.videoDone) return false;
  // A Type-1 source's audio came with its frames.
  if (r_.type1DvAvi) return true;
  return std::all_of(rr.audioDone.begin(), rr.audioDone.end(), [](bool done) { return done; });
}

// The frame of a packet whose DIF sequences are not all in place, read
// from the chunk nearest to where the index put it that has more of them
// in place: bytes deleted or inserted before it leave the index pointing
// off its chunk, and a decoder then finds no frame there. Nothing when no
// such chunk is near (the frame's own bytes are damaged).
const uint8_t* Render::FrameInPlace(const AVPacket& p, size_t inPlace) {
  // Farther than the damage a stale index leaves in practice.
  constexpr int64_t kReach = 65536;
  if (p.pos < 0 || std::string(in_->iformat->name) != "avi") return nullptr;
  if (!source_.IsOpen()) source_ = File::OpenRead(r_.sourcePath, AccessHint::RandomAccess);
  if (!source_.IsOpen()) return nullptr;
  const int64_t from = std::max<int64_t>(0, p.pos - kReach);
  window_.resize(size_t(p.pos - from + kReach) + size_t(p.size));
  const int64_t got = source_.ReadAt(window_.data(), window_.size(), from);
  if (got <= 0) return nullptr;
  const auto at = NearestDvFrameChunk(window_.data(), size_t(got), size_t(p.pos - from), size_t(p.size), inPlace);
  if (!at) return nullptr;
  ++moved_;
  return window_.data() + *at;
}

// A chunk that is not one whole DV frame is left out, as a player drops
// it, and so is the audio that comes with it; so are frames the range
// lacks.
bool Render::TakeVideo(const AVPacket& p, RangeRead& rr) {
  const int64_t f = FrameOf(p);
  last_video_frame_ = f;
  if (f < first_ || rr.videoDone) return true;
  if (f >= last_) {
    rr.videoDone = true;
    return true;
  }
  const uint8_t* frame = nullptr;
  size_t size = p.size > 0 ? size_t(p.size) : 0;
  // A chunk whose size was damaged upwards holds its frame and the chunks
  // after it: a decoder reads the frame.
  if (whole_frame_ != 0 && size > whole_frame_ &&
      DvSequencesInPlace(p.data, whole_frame_) == whole_frame_ / kDvSequenceBytes)
    size = whole_frame_;
  if (size > 0 && (whole_frame_ == 0 || size == whole_frame_)) {
    const size_t inPlace = DvSequencesInPlace(p.data, size);
    frame = inPlace == size / kDvSequenceBytes ? p.data : FrameInPlace(p, inPlace);
    if (!frame && inPlace > 0) frame = p.data;  // damaged, as a decoder takes it
  }
  if (!frame) {
    last_video_frame_ = -1;
    return true;
  }
  if (f < next_frame_) return true;  // a time stamp met again
  damaged_ += f - next_frame_;
  next_frame_ = f + 1;
  return PutVideo(frame, size) && Progress();
}

// The first sample of a Type-2 source's audio packet and how many it
// holds (0 when it says neither its size in samples nor its duration).
void Render::PacketSamples(int s, const AVPacket& p, int64_t& at, int64_t& n) const {
  const AVStream* as = in_->streams[p.stream_index];
  const size_t block = block_[size_t(s)];
  const int rate = as->codecpar->sample_rate;
  at = audio_next_[size_t(s)];
  if (p.pts != AV_NOPTS_VALUE) at = av_rescale_q(p.pts, as->time_base, AVRational{1, rate});
  if (at < 0) at = 0;
  n = block ? int64_t(size_t(p.size) / block) : 0;
  if (!block && p.duration > 0) n = av_rescale_q(p.duration, as->time_base, AVRational{1, rate});
}

bool Render::TakeType2Audio(int s, const AVPacket& p, RangeRead& rr) {
  if (rr.audioDone[size_t(s)]) return true;
  const size_t block = block_[size_t(s)];
  int64_t at = 0, n = 0;
  PacketSamples(s, p, at, n);
  audio_next_[size_t(s)] = at + n;
  const bool dv = output_ == Output::Type1Mux;
  const int64_t from = dv ? DvSampleOf(s, first_) : SampleOf(s, first_);
  const int64_t to = dv ? DvSampleOf(s, last_) : SampleOf(s, last_);
  const bool firstPacket = !rr.audioSeen[size_t(s)];
  rr.audioSeen[size_t(s)] = true;
  if (firstPacket && at > from && !rr.restarted && frames_out_ == 0) {
    // The seek left the audio starting after the range: a sparse index.
    // Read from the start instead.
    rr.restarted = true;
    if (av_seek_frame(in_.get(), video_, 0, AVSEEK_FLAG_BACKWARD) < 0) return false;
    audio_next_.assign(audio_.size(), -1);
    rr.audioDone.assign(audio_.size(), false);
    rr.audioSeen.assign(audio_.size(), true);
    rr.videoDone = false;
    return true;
  }
  if (!block) {
    // Only a Type-2 output takes compressed audio (the multiplexer does not).
    if (at >= from && at < to && output_ == Output::Type2 && !WriteType2Packet(s, p, at - from)) return false;
  } else {
    const int64_t lo = std::max(at, from), hi = std::min(at + n, to);
    if (hi > lo && !PutAudio(s, p.data + size_t(lo - at) * block, size_t(hi - lo) * block)) return false;
  }
  if (at + n >= to) rr.audioDone[size_t(s)] = true;
  return true;
}

// Reads the source from the range's first frame and hands on its frames
// and audio. A Type-2 source's audio is cut at the sample that goes with
// the range's ends; a Type-1 source's audio comes with its frames.
bool Render::ReadRange() {
  RangeRead rr;
  // Read from the start, the audio cannot begin late.
  rr.restarted = !seekable_ || !SeekTo(first_);
  audio_next_.assign(audio_.size(), -1);
  rr.audioDone.assign(audio_.size(), false);
  rr.audioSeen.assign(audio_.size(), false);
  PacketPtr p(av_packet_alloc());
  if (!p) return false;
  while (!RangeReadDone(rr)) {
    const int err = av_read_frame(in_.get(), p.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) return false;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> hold(p.get(), av_packet_unref);
    if (p->stream_index == video_) {
      if (!TakeVideo(*p, rr)) return false;
      continue;
    }
    const auto it = std::find(audio_.begin(), audio_.end(), p->stream_index);
    if (it == audio_.end()) continue;
    const int s = int(it - audio_.begin());
    if (!r_.type1DvAvi) {
      if (!TakeType2Audio(s, *p, rr)) return false;
    } else if (last_video_frame_ >= first_ && last_video_frame_ < last_ && !PutAudio(s, p->data, size_t(p->size))) {
      return false;
    }
  }
  return true;
}

bool Render::Finish() {
  if (output_ == Output::Type1Mux && !FlushMux(true)) return false;
  if (output_ == Output::Type2) {
    if (NoteIo(av_write_trailer(out_)) < 0) return false;
    const int err = avio_closep(&out_->pb);
    if (write_error_ == 0 && err < 0) write_error_ = ErrnoOfAvError(err);
    avformat_free_context(out_);
    out_ = nullptr;
    return err >= 0;
  }
  if (mux_) {
    av_write_trailer(mux_);
    av_freep(&mux_->pb->buffer);
    avio_context_free(&mux_->pb);
    avformat_free_context(mux_);
    mux_ = nullptr;
  }
  if (!writer_ || !writer_->Finish()) return false;
  writer_.reset();
  return true;
}

bool Render::Run() {
  const std::string failRun =
      "ERROR:\n\nUnable to run the FFmpeg FilterGraph. \nVideo File Smart Split option can not be used.\n\n" +
      r_.codecLine;
  if (!OpenSource()) {
    return Fail(
        "ERROR:\n\nUnable to establish RenderEngine FrontEnd.\nVideo File Smart Split option can not be used.\n\n" +
            r_.codecLine,
        "ERROR: Unable to establish RenderEngine FrontEnd [HRESULT]", AVERROR_INVALIDDATA);
  }
  const double fps = av_q2d(fps_);
  first_ = std::max<int64_t>(0, int64_t(std::ceil(r_.start * fps - 1e-6)));
  last_ = r_.stop >= r_.duration ? kEnd : int64_t(std::ceil(r_.stop * fps - 1e-6));
  for (size_t n = 0; n < audio_.size(); ++n) Log("Render_DV_Segment:  Adding Audio Group Number", int64_t(n));

  const bool force1 = job_.ForceToType1DVAVI_Format.set();
  const bool force2 = job_.ForceToType2DVAVI_Format.set();
  Log("Type-1 DV-AVI Flag [bool]", r_.type1DvAvi);
  Log("DV-AVIOptions: Force Output to Type-1 Format [BOOL]", force1);
  Log("DV-AVIOptions: Force Output to Type-2 Format [BOOL]", force2);
  const bool muxRequired = DvMuxRequired(r_.type1DvAvi, force1, force2);
  Log("Render_DV_Segment:  b_DVMUX_reqd [bool]", muxRequired);
  if (muxRequired && r_.type1DvAvi) {
    output_ = Output::Type1Copy;
  } else if (muxRequired) {
    if (OpenMux()) {
      output_ = Output::Type1Mux;
    } else {
      Cleanup();
      job_.ui->MessageBox(
          "WARNING:\n\nUnable to add DV Mux Filter to the SmartRecompression graph. \nThe file segments will be "
          "created "
          "as Type-2 DV-AVI format files.",
          Buttons::Ok, Icon::Error);
      Log("AVI_SmartSplit:  WARNING: Unable to add DV Mux Filter to the SmartRecompression graph [HRESULT]",
          mux_error_);
      output_ = Output::Type2;
    }
  }
  Log("** Render Streams...");
  Log("Render_DV_Segment:  Rendering Video Group ...");
  for (size_t n = 0; n < audio_.size(); ++n) Log("Render_DV_Segment:  Rendering Audio Group Number", int64_t(n));
  if (output_ == Output::Type2 && !OpenType2()) {
    return Fail("ERROR:\n\nUnable to render video group pins. \nVideo File Smart Split option can not be used.",
                "ERROR: Unable to render video group pins [HRESULT]", AVERROR(EIO));
  }
  Log("** Create Graph Interfaces...");
  // An index that lost an entry numbers the frames after it one early: the
  // range is then read from the start.
  seekable_ = std::string(in_->iformat->name) != "avi" || AviIndexEntriesSound(r_.sourcePath);
  if (!seekable_) Log("Render_DV_Segment:  WARNING: Damaged idx1 Entry, Read From The Start");
  next_frame_ = first_;
  const bool ok = ReadRange();
  // The source's end is where its frames end; inside, a missing frame is a damaged one.
  if (ok && last_ != kEnd && next_frame_ < last_ && frames_out_ > 0) damaged_ += last_ - next_frame_;
  if (!ok && job_.AbortRequested()) {
    Cleanup();
    return false;
  }
  if (!ok || frames_out_ == 0)
    return Fail(failRun, "ERROR: Unable to run the FFmpeg FilterGraph [HRESULT]", AVERROR(EIO));
  if (!Finish()) return Fail(failRun, "ERROR: Unable to run the FFmpeg FilterGraph [HRESULT]", AVERROR(EIO));
  if (moved_ > 0) Log("Render_DV_Segment:  Frames Read Where Their Chunk Really Is", moved_);
  Log("SPLIT COMPLETE FOR SEGMENT NUMBER", r_.segmentNumber);
  return true;
}

}  // namespace

// With both options set the type is switched: a Type-1 source gives false, hence Type-2, and a
// Type-2 source gives true, hence Type-1. With neither set it is kept.
bool DvMuxRequired(bool sourceType1, bool forceType1, bool forceType2) {
  return sourceType1 ? !forceType2 : forceType1;
}

bool Render_DV_Segment(JobRecord& job, const DvRenderRequest& r, DvRenderStats* stats) {
  Render render(job, r);
  const bool ok = render.Run();
  if (stats) *stats = render.stats();
  return ok;
}

}  // namespace tess
