#include "media/smart_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "job/frontend.h"
#include "job/job_record.h"
#include "job/log.h"
#include "media/av_common.h"
#include "media/avi_smart_splitter.h"
#include "media/bitstream.h"
#include "media/codec_lookup.h"
#include "media/pipeline_dump.h"
#include "media/render_errors.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/paths.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tess {
namespace {

constexpr int64_t kUnresolved = std::numeric_limits<int64_t>::min();
constexpr const char* kSplitOff = "\nVideo File Smart Split option can not be used.";

SmartRenderStats g_stats;

// ---------------------------------------------------------------- video in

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

// Takes the audio packets the video reader meets on its way, so that the
// source is read once.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void Feed(PacketPtr pkt) = 0;
  // The reader moved back: what was fed is read again.
  virtual void Clear() = 0;
};

// The source's video packets in decode order, each with the display index
// that the bitstream gives it.
class VideoSource {
 public:
  bool Open(const std::string& path, int streamIndex, int* err) {
    ctx_ = OpenMediaInput(path, err);
    if (!ctx_) return false;
    if (streamIndex < 0 || unsigned(streamIndex) >= ctx_->nb_streams) {
      *err = AVERROR_STREAM_NOT_FOUND;
      return false;
    }
    vi_ = streamIndex;
    st_ = ctx_->streams[vi_];
    for (unsigned i = 0; i < ctx_->nb_streams; ++i)
      if (int(i) != vi_) ctx_->streams[i]->discard = AVDISCARD_ALL;
    AVRational rate = st_->avg_frame_rate.num > 0 ? st_->avg_frame_rate : st_->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) {
      *err = AVERROR_INVALIDDATA;
      return false;
    }
    frameRate_ = rate;
    fps_ = av_q2d(rate);
    id_ = st_->codecpar->codec_id;
    const AVCodecParameters* par = st_->codecpar;
    if (id_ == AV_CODEC_ID_MPEG4 && Packed()) {
      const AVBitStreamFilter* f = av_bsf_get_by_name("mpeg4_unpack_bframes");
      AVBSFContext* b = nullptr;
      if (f && av_bsf_alloc(f, &b) == 0) {
        bsf_.reset(b);
        avcodec_parameters_copy(b->par_in, par);
        b->time_base_in = st_->time_base;
        if (av_bsf_init(b) < 0) bsf_.reset();
      }
    }
    if (id_ == AV_CODEC_ID_MPEG4 && par->extradata_size > 0) {
      ParseMpeg4Vol(par->extradata, size_t(par->extradata_size), vol_);
      headers_ = Mpeg4Headers(par->extradata, size_t(par->extradata_size));
    } else if (id_ == AV_CODEC_ID_H264 && par->extradata_size > 0) {
      h264_.AddExtradata(par->extradata, size_t(par->extradata_size));
    }
    const AVCodecDescriptor* desc = avcodec_descriptor_get(id_);
    intraOnly_ = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    // An AVI index lists every chunk, empty ones too: frames are numbered
    // by the chunks that hold data, as a decoder counts them.
    if (std::string(ctx_->iformat->name) == "avi") {
      const int n = avformat_index_get_entries_count(st_);
      int64_t count = 0;
      for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st_, i);
        if (!e) break;
        slots_.push_back({e->timestamp, count});
        if (e->size > 0) ++count;
      }
      frameCount_ = n > 0 ? count : -1;
    }
    return true;
  }

  void SetAudio(int streamIndex, AudioSink* sink) {
    if (streamIndex < 0 || unsigned(streamIndex) >= ctx_->nb_streams) return;
    ai_ = streamIndex;
    sink_ = sink;
    ctx_->streams[ai_]->discard = AVDISCARD_DEFAULT;
  }

  // Reads on for the audio once the video is done: 1 read, 0 at the end.
  int PumpAudio() {
    PacketPtr pkt = NewPacket();
    int r = av_read_frame(ctx_.get(), pkt.get());
    if (r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    if (pkt->stream_index == ai_ && sink_) sink_->Feed(std::move(pkt));
    return 1;
  }

  // Whether the first packets hold packed B-frames (two VOPs in one
  // packet); only then is the stream unpacked on the way in.
  bool Packed() {
    PacketPtr pkt = NewPacket();
    bool packed = false;
    for (int n = 0; n < 48 && !packed && av_read_frame(ctx_.get(), pkt.get()) >= 0;) {
      if (pkt->stream_index == vi_ && pkt->size > 0) {
        packed = ParseMpeg4Packet(pkt->data, size_t(pkt->size), nullptr, true).vops > 1;
        ++n;
      }
      av_packet_unref(pkt.get());
    }
    av_seek_frame(ctx_.get(), vi_, st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0, AVSEEK_FLAG_BACKWARD);
    return packed;
  }

  // Positions the reader at or before frame (decode order).
  void Seek(int64_t frame) {
    if (sink_) sink_->Clear();
    const int64_t ts = frame <= 0 ? (st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0)
                                  : av_rescale_q(frame, av_inv_q(frameRate_), st_->time_base) +
                                        (st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0);
    if (av_seek_frame(ctx_.get(), vi_, ts, AVSEEK_FLAG_BACKWARD) < 0 && frame <= 0)
      avformat_seek_file(ctx_.get(), -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
    if (bsf_) av_bsf_flush(bsf_.get());
    queue_.clear();
    popped_ = 0;
    pendingAnchor_ = -1;
    inPeriod_ = false;
    pending_ = 0;
    eof_ = false;
    lastD_ = -1;
    numbered_ = false;
  }

  // The next packet in decode order once its display index is known.
  // False at the end of the stream (or a read error, in error()).
  bool Next(VideoPacket& out) {
    while (queue_.empty() || queue_.front().disp == kUnresolved) {
      if (eof_) {
        ResolveAtEnd();
        if (queue_.empty()) return false;
        break;
      }
      VideoPacket p;
      if (!ReadRaw(p)) {
        eof_ = true;
        continue;
      }
      Add(std::move(p));
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    ++popped_;
    return true;
  }

  AVStream* stream() const { return st_; }
  AVFormatContext* format() const { return ctx_.get(); }
  AVRational frameRate() const { return frameRate_; }
  double fps() const { return fps_; }
  const Mpeg4Vol& vol() const { return vol_; }
  int maxBRun() const { return maxBRun_; }
  int64_t reorder() const { return reorder_; }
  int error() const { return error_; }
  bool unpacking() const { return bsf_ != nullptr; }
  // The frames the index lists, -1 without an index.
  int64_t frameCount() const { return frameCount_; }

 private:
  // One packet in decode order, classified; false at the end.
  bool ReadRaw(VideoPacket& out) {
    PacketPtr pkt = NewPacket();
    for (;;) {
      if (bsf_) {
        int r = av_bsf_receive_packet(bsf_.get(), pkt.get());
        if (r == 0) {
          if (pkt->size <= 0) {
            av_packet_unref(pkt.get());
            continue;
          }
          break;
        }
        if (r == AVERROR_EOF) return false;
        if (r != AVERROR(EAGAIN)) {
          error_ = r;
          return false;
        }
      }
      int r = av_read_frame(ctx_.get(), pkt.get());
      if (r < 0) {
        if (r != AVERROR_EOF) error_ = r;
        if (!bsf_ || bsfEnded_) return false;
        av_bsf_send_packet(bsf_.get(), nullptr);
        bsfEnded_ = true;
        continue;
      }
      if (pkt->stream_index == ai_ && sink_) {
        PacketPtr audio = NewPacket();
        av_packet_move_ref(audio.get(), pkt.get());
        sink_->Feed(std::move(audio));
        continue;
      }
      if (pkt->stream_index != vi_) {
        av_packet_unref(pkt.get());
        continue;
      }
      // An empty chunk repeats the previous frame; no decoder sees it.
      if (pkt->size <= 0) {
        av_packet_unref(pkt.get());
        continue;
      }
      if (!numbered_) Number(pkt.get());
      if (bsf_) {
        if (av_bsf_send_packet(bsf_.get(), pkt.get()) < 0) av_packet_unref(pkt.get());
        continue;
      }
      break;
    }
    bsfEnded_ = false;
    int64_t d = next_;
    if (slots_.empty()) {
      // Without an index the time stamps number the frames.
      const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      const int64_t base = st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0;
      d = ts != AV_NOPTS_VALUE ? av_rescale_q(ts - base, st_->time_base, av_inv_q(frameRate_)) : lastD_ + 1;
    }
    if (d <= lastD_) d = lastD_ + 1;  // decode indices only grow
    next_ = d + 1;
    lastD_ = d;
    out.d = d;
    Classify(pkt.get(), out);
    out.pkt = std::move(pkt);
    return true;
  }

  // The number of the first frame read after a seek: the data chunks the
  // index lists before its time stamp.
  void Number(const AVPacket* pkt) {
    numbered_ = true;
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (slots_.empty() || ts == AV_NOPTS_VALUE) {
      next_ = 0;
      return;
    }
    auto it =
        std::lower_bound(slots_.begin(), slots_.end(), ts, [](const Slot& s, int64_t t) { return s.timestamp < t; });
    next_ = it == slots_.end() ? slots_.back().before + 1 : it->before;
  }

  void Classify(const AVPacket* pkt, VideoPacket& p) {
    const uint8_t* data = pkt->data;
    const size_t size = size_t(pkt->size);
    switch (id_) {
      case AV_CODEC_ID_MPEG4: {
        Mpeg4Packet m = ParseMpeg4Packet(data, size, vol_.valid ? &vol_ : nullptr);
        if (m.hasVol) {
          Mpeg4Vol v;
          if (ParseMpeg4Vol(data, size, v)) vol_ = v;
          headers_ = Mpeg4Headers(data, size);
          m = ParseMpeg4Packet(data, size, vol_.valid ? &vol_ : nullptr);
        }
        p.kind = m.kind;
        p.key = m.kind == PictureKind::Intra;
        p.ownHeaders = m.hasVol;
        break;
      }
      case AV_CODEC_ID_H264: {
        H264Picture pic = h264_.Read(data, size);
        p.kind = pic.kind;
        // An IDR, or an intra picture at a recovery point.
        p.idr = pic.idr;
        p.key = pic.idr || (pic.recoveryPoint && pic.kind == PictureKind::Intra);
        p.ownHeaders = pic.hasSps;
        p.poc = pic.poc;
        p.pocOrdered = pic.pocOrdered;
        headers_ = h264_.Headers();
        break;
      }
      case AV_CODEC_ID_MSMPEG4V2:
      case AV_CODEC_ID_MSMPEG4V3:
        p.kind = MsMpeg4PictureKind(data, size);
        p.key = p.kind == PictureKind::Intra;
        break;
      default:
        p.key = intraOnly_ || (pkt->flags & AV_PKT_FLAG_KEY);
        p.kind = p.key ? PictureKind::Intra : PictureKind::Predicted;
        break;
    }
    p.opensRun = p.key && (id_ != AV_CODEC_ID_H264 || p.idr);
    if (p.key) p.headers = headers_;
  }

  // Display order. H.264 with picture order counts: by count inside each
  // IDR period, which begins and ends there. Otherwise: a B-frame shows
  // before the anchor decoded ahead of it; an anchor shows when the next
  // anchor arrives.
  void Add(VideoPacket p) {
    if (p.kind == PictureKind::Bidirectional) {
      ++bRun_;
      maxBRun_ = std::max(maxBRun_, bRun_);
    } else {
      bRun_ = 0;
    }
    if (id_ == AV_CODEC_ID_H264 && p.pocOrdered) {
      if (p.idr) {
        ResolvePeriod();
        nextDisp_ = p.d;
        inPeriod_ = true;
      }
      if (!inPeriod_) {
        p.disp = -1;  // before the first IDR after a seek
        p.key = false;
      }
      queue_.push_back(std::move(p));
      if (inPeriod_ && ++pending_ > kReorderWindow) ResolveLowest();
      return;
    }
    if (p.kind == PictureKind::Bidirectional) {
      p.disp = p.d >= 1 ? p.d - 1 : -1;
      if (pendingAnchor_ < 0) p.disp = -1;
    } else {
      // A damaged stream may switch between the two orders: only a pending
      // anchor still in the queue and still without a place is placed.
      if (pendingAnchor_ >= popped_ && size_t(pendingAnchor_ - popped_) < queue_.size() &&
          queue_[size_t(pendingAnchor_ - popped_)].disp == kUnresolved)
        SetDisp(queue_[size_t(pendingAnchor_ - popped_)], p.d - 1);
      pendingAnchor_ = popped_ + int64_t(queue_.size());
    }
    queue_.push_back(std::move(p));
  }

  void SetDisp(VideoPacket& p, int64_t disp) {
    p.disp = disp;
    reorder_ = std::max(reorder_, p.d - disp);
  }

  // Inside an IDR period the frame with the lowest picture order count
  // shows next, once enough later frames have arrived that none can come
  // before it any more.
  static constexpr int kReorderWindow = 40;
  void ResolveLowest() {
    VideoPacket* low = nullptr;
    for (auto& q : queue_)
      if (q.disp == kUnresolved && q.pocOrdered && (!low || q.poc < low->poc)) low = &q;
    if (!low) {
      pending_ = 0;
      return;
    }
    SetDisp(*low, nextDisp_++);
    --pending_;
  }
  void ResolvePeriod() {
    while (pending_ > 0) ResolveLowest();
  }

  void ResolveAtEnd() {
    ResolvePeriod();
    if (pendingAnchor_ >= popped_ && size_t(pendingAnchor_ - popped_) < queue_.size())
      SetDisp(queue_[size_t(pendingAnchor_ - popped_)], lastD_);
    pendingAnchor_ = -1;
    for (auto& p : queue_)
      if (p.disp == kUnresolved) p.disp = -1;
  }

  struct Slot {
    int64_t timestamp;
    int64_t before;  // data chunks before this one
  };
  std::vector<Slot> slots_;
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
  BsfPtr bsf_;
  bool bsfEnded_ = false;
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

// ---------------------------------------------------------------- output

class SegmentMuxer {
 public:
  ~SegmentMuxer() { Close(); }

  int Open(const std::string& path) {
    AVFormatContext* oc = nullptr;
    int r = avformat_alloc_output_context2(&oc, nullptr, "avi", path.c_str());
    if (r < 0) return r;
    oc_ = oc;
    path_ = path;
    return 0;
  }

  AVStream* AddStream(const AVCodecParameters* par, AVRational tb) {
    AVStream* st = avformat_new_stream(oc_, nullptr);
    if (!st) return nullptr;
    if (avcodec_parameters_copy(st->codecpar, par) < 0) return nullptr;
    st->time_base = tb;
    return st;
  }

  int Start() {
    int r = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return r;
    created_ = true;
    AVDictionary* opts = nullptr;
    r = avformat_write_header(oc_, &opts);
    av_dict_free(&opts);
    if (r < 0) return r;
    started_ = true;
    return 0;
  }

  // pkt's times are in tb.
  int Write(AVPacket* pkt, int streamIndex, AVRational tb) {
    pkt->stream_index = streamIndex;
    av_packet_rescale_ts(pkt, tb, oc_->streams[streamIndex]->time_base);
    pkt->pos = -1;
    return av_interleaved_write_frame(oc_, pkt);
  }

  int Finish() {
    int r = av_write_trailer(oc_);
    started_ = false;
    int c = avio_closep(&oc_->pb);
    return r < 0 ? r : c;
  }

  void Close() {
    if (!oc_) return;
    if (oc_->pb) avio_closep(&oc_->pb);
    avformat_free_context(oc_);
    oc_ = nullptr;
  }

  AVFormatContext* context() const { return oc_; }
  bool created() const { return created_; }

 private:
  AVFormatContext* oc_ = nullptr;
  std::string path_;
  bool created_ = false;
  bool started_ = false;
};

// ---------------------------------------------------------------- audio

enum class AudioMode { PcmSlice, PacketCopy, DecodeToPcm };

// The source's first audio stream over [t0, t1), written as the video
// advances so that the segment is interleaved.
class AudioTrack : public AudioSink {
 public:
  bool Open(VideoSource& source, int streamIndex, AudioMode mode, double t0, double t1, int* err) {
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
    s0_ = std::llround(t0 * rate_);
    s1_ = std::llround(t1 * rate_);
    outPar_ = avcodec_parameters_alloc();
    if (mode == AudioMode::DecodeToPcm) {
      const AVCodec* dec = avcodec_find_decoder(par->codec_id);
      if (!dec) {
        *err = AVERROR_DECODER_NOT_FOUND;
        return false;
      }
      dec_.reset(avcodec_alloc_context3(dec));
      avcodec_parameters_to_context(dec_.get(), par);
      dec_->pkt_timebase = st_->time_base;
      if ((*err = avcodec_open2(dec_.get(), dec, nullptr)) < 0) return false;
      const int channels = std::min(2, std::max(1, par->ch_layout.nb_channels));
      outPar_->codec_type = AVMEDIA_TYPE_AUDIO;
      outPar_->codec_id = AV_CODEC_ID_PCM_S16LE;
      outPar_->codec_tag = kWaveFormatPcm;
      outPar_->sample_rate = rate_;
      av_channel_layout_default(&outPar_->ch_layout, channels);
      outPar_->bits_per_coded_sample = 16;
      outPar_->block_align = channels * 2;
      outPar_->bit_rate = int64_t(rate_) * channels * 16;
      outTb_ = AVRational{1, rate_};
    } else {
      avcodec_parameters_copy(outPar_, par);
      // A copied MP3 or AC-3 stream is written frame by frame.
      if (par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_AC3 || par->codec_id == AV_CODEC_ID_MP2)
        outPar_->block_align = 0;
      outTb_ = mode == AudioMode::PcmSlice ? AVRational{1, rate_} : st_->time_base;
    }
    source.SetAudio(ai_, this);
    return true;
  }
  ~AudioTrack() { avcodec_parameters_free(&outPar_); }

  const AVCodecParameters* outputParameters() const { return outPar_; }
  AVRational outputTimeBase() const { return outTb_; }
  void SetOutput(SegmentMuxer* mux, int index) {
    mux_ = mux;
    index_ = index;
  }

  void Feed(PacketPtr pkt) override { queue_.push_back(std::move(pkt)); }
  void Clear() override { queue_.clear(); }

  // Writes what starts before t seconds of segment time, of the packets
  // read so far.
  int WriteUntil(double t) {
    while (!done_ && writtenUntil_ < t && !queue_.empty()) {
      int r = Step();
      if (r < 0) return r;
    }
    return 0;
  }
  // The rest, up to the end the video really reached (the source's video
  // may end before its audio).
  int Finish(double videoSeconds) {
    t1_ = std::min(t1_, t0_ + videoSeconds);
    s1_ = std::min<int64_t>(s1_, std::llround(t1_ * rate_));
    while (!done_) {
      int r = WriteUntil(1e300);
      if (r < 0) return r;
      if (done_) break;
      r = source_->PumpAudio();
      if (r < 0) return r;
      if (r == 0) {
        r = EndOfStream();
        if (r < 0) return r;
      }
    }
    return 0;
  }

 private:
  int EndOfStream() {
    if (mode_ == AudioMode::DecodeToPcm && !flushed_) {
      flushed_ = true;
      avcodec_send_packet(dec_.get(), nullptr);
      int r = DrainDecoder();
      if (r < 0) return r;
    }
    done_ = true;
    return 0;
  }

  // Writes one source packet.
  int Step() {
    PacketPtr pkt = std::move(queue_.front());
    queue_.pop_front();
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
    if (pkt->pts == AV_NOPTS_VALUE) return 0;
    switch (mode_) {
      case AudioMode::PcmSlice: return SlicePcm(pkt.get());
      case AudioMode::PacketCopy: return CopyPacket(pkt.get());
      case AudioMode::DecodeToPcm: {
        int r = avcodec_send_packet(dec_.get(), pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) return r;
        return DrainDecoder();
      }
    }
    return 0;
  }

  int SlicePcm(AVPacket* pkt) {
    const int align = std::max(1, st_->codecpar->block_align);
    const int64_t first = av_rescale_q(pkt->pts, st_->time_base, AVRational{1, rate_});
    const int64_t count = pkt->size / align;
    const int64_t from = std::max(first, s0_), to = std::min(first + count, s1_);
    if (first >= s1_) {
      done_ = true;
      return 0;
    }
    if (to <= from) return 0;
    PacketPtr out = NewPacket();
    if (av_new_packet(out.get(), int((to - from) * align)) < 0) return AVERROR(ENOMEM);
    std::copy(pkt->data + (from - first) * align, pkt->data + (to - first) * align, out->data);
    out->pts = out->dts = from - s0_;
    out->duration = to - from;
    out->flags |= AV_PKT_FLAG_KEY;
    writtenUntil_ = double(to - s0_) / rate_;
    ++g_stats.audioPackets;
    return mux_->Write(out.get(), index_, outTb_);
  }

  int CopyPacket(AVPacket* pkt) {
    const double start = pkt->pts * av_q2d(st_->time_base);
    const double dur = pkt->duration > 0 ? pkt->duration * av_q2d(st_->time_base) : 0.0;
    const double centre = start + dur / 2;
    if (centre >= t1_) {
      done_ = true;
      return 0;
    }
    if (centre < t0_) return 0;
    if (firstPts_ == AV_NOPTS_VALUE) firstPts_ = pkt->pts;
    pkt->pts -= firstPts_;
    if (pkt->pts <= lastPts_) pkt->pts = lastPts_ + 1;  // strictly increasing
    lastPts_ = pkt->pts;
    pkt->dts = pkt->pts;
    writtenUntil_ = start + dur - t0_;
    ++g_stats.audioPackets;
    return mux_->Write(pkt, index_, outTb_);
  }

  int DrainDecoder() {
    FramePtr frame = NewFrame();
    for (;;) {
      int r = avcodec_receive_frame(dec_.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      r = ConvertFrame(frame.get());
      av_frame_unref(frame.get());
      if (r < 0) return r;
    }
  }

  int ConvertFrame(AVFrame* frame) {
    if (!swr_) {
      SwrContext* s = nullptr;
      int r = swr_alloc_set_opts2(&s, &outPar_->ch_layout, AV_SAMPLE_FMT_S16, rate_, &frame->ch_layout,
                                  AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
      if (r < 0 || (r = swr_init(s)) < 0) {
        swr_free(&s);
        return r < 0 ? r : AVERROR(EINVAL);
      }
      swr_.reset(s);
    }
    const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    // The first frame places the samples; after it they run on without
    // gaps or overlaps, whatever the time stamps say.
    const int64_t first =
        !placed_ && ts != AV_NOPTS_VALUE ? av_rescale_q(ts, st_->time_base, AVRational{1, rate_}) : nextSample_;
    placed_ = true;
    const int channels = outPar_->ch_layout.nb_channels;
    std::vector<int16_t> buf(size_t(frame->nb_samples + 256) * size_t(channels));
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(buf.data())};
    const int got = swr_convert(swr_.get(), outPlanes, frame->nb_samples + 256,
                                const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got < 0) return got;
    nextSample_ = first + got;
    const int64_t from = std::max(first, s0_), to = std::min(first + got, s1_);
    if (first >= s1_) done_ = true;
    if (to <= from) return 0;
    PacketPtr out = NewPacket();
    const int align = channels * 2;
    if (av_new_packet(out.get(), int((to - from) * align)) < 0) return AVERROR(ENOMEM);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(buf.data());
    std::copy(src + (from - first) * align, src + (to - first) * align, out->data);
    out->pts = out->dts = from - s0_;
    out->duration = to - from;
    out->flags |= AV_PKT_FLAG_KEY;
    writtenUntil_ = double(to - s0_) / rate_;
    ++g_stats.audioPackets;
    return mux_->Write(out.get(), index_, outTb_);
  }

 private:
  VideoSource* source_ = nullptr;
  std::deque<PacketPtr> queue_;
  AVStream* st_ = nullptr;
  int ai_ = -1;
  AudioMode mode_ = AudioMode::PacketCopy;
  double t0_ = 0, t1_ = 0;
  int rate_ = 1;
  int64_t s0_ = 0, s1_ = 0;
  AVCodecParameters* outPar_ = nullptr;
  AVRational outTb_{1, 1};
  SegmentMuxer* mux_ = nullptr;
  int index_ = -1;
  bool done_ = false;
  bool flushed_ = false;
  double writtenUntil_ = 0;
  int64_t firstPts_ = AV_NOPTS_VALUE;
  int64_t lastPts_ = -1;
  CodecPtr dec_;
  SwrPtr swr_;
  int64_t nextSample_ = 0;
  bool placed_ = false;
};

// ---------------------------------------------------------------- video out

// The natural-order position of each coefficient of the zigzag scan.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

uint16_t* NaturalMatrix(const uint16_t* zigzag) {
  auto* m = static_cast<uint16_t*>(av_malloc(64 * sizeof(uint16_t)));
  if (m)
    for (int k = 0; k < 64; ++k) m[kZigzag[k]] = zigzag[k];
  return m;
}

struct RenderContext {
  RenderContext(CAviSmartSplitter& s, JobRecord& j, VideoSource& v, SegmentMuxer& m)
      : splitter(s), job(j), video(v), mux(m) {}
  CAviSmartSplitter& splitter;
  JobRecord& job;
  VideoSource& video;
  SegmentMuxer& mux;
  AudioTrack* audio = nullptr;
  const AVCodec* encoder = nullptr;
  int videoIndex = 0;
  AVRational frameTb{1, 25};
  int64_t written = 0;  // video packets written
  double start = 0, stop = 0, duration = 0;
  int fileSizeKB = 0;
  bool edit = false;
  int64_t lastProgress = -1;
  bool abort = false;
  bool encoderOpenFailed = false;
  std::string failure;  // why a run could not be made
};

void ShowRenderProgress(RenderContext& rc) {
  const int64_t t = int64_t(rc.start + double(rc.written) / rc.video.fps());
  if (t == rc.lastProgress) return;
  rc.lastProgress = t;
  FrontEnd& ui = *rc.job.ui;
  ui.SetProgressPos(t);
  const float fraction = rc.edit ? float((t - rc.start) / (rc.stop - rc.start)) : float(t / rc.duration);
  char buf[64];
  std::snprintf(buf, sizeof buf, "(%d%%)", int(fraction * 100));
  ui.SetPercentLine(buf);
  if (!rc.edit) {
    std::snprintf(buf, sizeof buf, "%d  of  %d KB", int(rc.fileSizeKB * fraction), rc.fileSizeKB);
    ui.SetAmountLine(buf);
  }
}

// Writes one video packet as the segment's next frame.
int WriteVideo(RenderContext& rc, AVPacket* pkt, bool key) {
  if (rc.job.AbortRequested()) {
    rc.abort = true;
    return AVERROR_EXIT;
  }
  pkt->pts = pkt->dts = rc.written;
  pkt->duration = 1;
  if (key)
    pkt->flags |= AV_PKT_FLAG_KEY;
  else
    pkt->flags &= ~AV_PKT_FLAG_KEY;
  int r = rc.mux.Write(pkt, rc.videoIndex, rc.frameTb);
  if (r < 0) return r;
  ++rc.written;
  if (rc.audio) {
    r = rc.audio->WriteUntil(double(rc.written) / rc.video.fps());
    if (r < 0) return r;
  }
  ShowRenderProgress(rc);
  return 0;
}

// A copied packet, with the stream's decoder headers in front of it when
// it opens a run and lacks them.
int CopyVideo(RenderContext& rc, const VideoPacket& p, bool opensRun) {
  PacketPtr out = NewPacket();
  if (opensRun && p.key && !p.ownHeaders && !p.headers.empty()) {
    if (av_new_packet(out.get(), int(p.headers.size()) + p.pkt->size) < 0) return AVERROR(ENOMEM);
    std::copy(p.headers.begin(), p.headers.end(), out->data);
    std::copy(p.pkt->data, p.pkt->data + p.pkt->size, out->data + p.headers.size());
  } else {
    av_packet_ref(out.get(), p.pkt.get());
  }
  ++g_stats.copiedFrames;
  return WriteVideo(rc, out.get(), p.key);
}

// An encoder of the source's codec, set up as the source was coded: its
// reorder delay, coding tools and time base, at constant quality.
CodecPtr OpenEncoder(RenderContext& rc, const AVFrame* first, AVPixelFormat& format) {
  const AVCodec* codec = rc.encoder;
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return nullptr;
  const AVStream* st = rc.video.stream();
  enc->width = first->width;
  enc->height = first->height;
  enc->sample_aspect_ratio = first->sample_aspect_ratio;
  format = AVPixelFormat(first->format);
  if (codec->pix_fmts) {
    bool supported = false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) supported = supported || *f == format;
    if (!supported) format = codec->pix_fmts[0];
  }
  enc->pix_fmt = format;
  enc->time_base = av_inv_q(rc.video.frameRate());
  enc->framerate = rc.video.frameRate();
  enc->gop_size = 100000;  // one keyframe per run, at its start
  enc->thread_count = 1;
  enc->bit_rate = st->codecpar->bit_rate;
  const bool bframes = rc.video.maxBRun() > 0;
  const int quality = 2;
  switch (codec->id) {
    case AV_CODEC_ID_MPEG4: {
      const Mpeg4Vol& vol = rc.video.vol();
      enc->max_b_frames = bframes ? std::min(rc.video.maxBRun(), 4) : 0;
      if (vol.valid) {
        if (vol.lowDelaySet && !vol.lowDelay && enc->max_b_frames == 0) enc->max_b_frames = 1;
        const double ticks = vol.timeIncrementResolution / rc.video.fps();
        const int64_t k = std::llround(ticks);
        if (k >= 1 && std::fabs(ticks - double(k)) < 1e-3)
          enc->time_base = AVRational{int(k), vol.timeIncrementResolution};
        if (vol.quarterPel) enc->flags |= AV_CODEC_FLAG_QPEL;
        if (vol.interlaced) enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        if (vol.mpegQuant) {
          av_opt_set_int(enc->priv_data, "mpeg_quant", 1, 0);
          if (vol.hasIntraMatrix) enc->intra_matrix = NaturalMatrix(vol.intraMatrix);
          if (vol.hasInterMatrix) enc->inter_matrix = NaturalMatrix(vol.interMatrix);
        }
      }
      enc->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
      enc->global_quality = FF_QP2LAMBDA * quality;
      break;
    }
    case AV_CODEC_ID_H264: {
      const int64_t reorder = rc.video.reorder();
      const int b = reorder <= 0 ? 0 : std::max(reorder >= 2 ? 3 : 1, std::min(rc.video.maxBRun(), 16));
      enc->max_b_frames = b;
      av_opt_set(enc->priv_data, "crf", "16", 0);
      char params[128];
      std::snprintf(params, sizeof params, "bframes=%d:b-pyramid=%s:scenecut=0", b, reorder >= 2 ? "normal" : "none");
      av_opt_set(enc->priv_data, "x264-params", params, 0);
      break;
    }
    default:
      enc->max_b_frames = 0;
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      enc->global_quality = FF_QP2LAMBDA * quality;
      break;
  }
  const int r = avcodec_open2(enc.get(), codec, nullptr);
  if (r < 0) {
    rc.encoderOpenFailed = true;
    LogRenderError(r, "Unable to open the " + std::string(codec->name) + " encoder: " + AvErrorText(r), codec->name);
    return nullptr;
  }
  return enc;
}

int DrainEncoder(RenderContext& rc, AVCodecContext* enc) {
  PacketPtr pkt = NewPacket();
  for (;;) {
    int r = avcodec_receive_packet(enc, pkt.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    ++g_stats.encodedFrames;
    r = WriteVideo(rc, pkt.get(), pkt->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(pkt.get());
    if (r < 0) return r;
  }
}

// Decodes packets (decode order, from a keyframe) and encodes again the
// frames shown at [lo, hi), in display order. They must all come out.
int EncodeRun(RenderContext& rc, const std::vector<const VideoPacket*>& packets, int64_t lo, int64_t hi) {
  if (hi <= lo) return 0;

  const AVCodecParameters* par = rc.video.stream()->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return AVERROR_DECODER_NOT_FOUND;
  CodecPtr dec(avcodec_alloc_context3(decoder));
  avcodec_parameters_to_context(dec.get(), par);
  dec->thread_count = 1;
  int r = avcodec_open2(dec.get(), decoder, nullptr);
  if (r < 0) return r;
  std::map<int64_t, int64_t> displayOf;
  for (const VideoPacket* p : packets) displayOf[p->d] = p->disp;

  CodecPtr enc;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  SwsPtr sws;
  FramePtr converted;
  int64_t next = lo;
  FramePtr frame = NewFrame();

  auto takeFrames = [&]() -> int {
    for (;;) {
      int e = avcodec_receive_frame(dec.get(), frame.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
      if (e < 0) return e;
      auto it = displayOf.find(frame->pts);
      const int64_t disp = it == displayOf.end() ? -1 : it->second;
      if (disp < lo || disp >= hi) {
        av_frame_unref(frame.get());
        continue;
      }
      if (disp != next) {
        // A frame missing or out of place: the cut cannot be matched.
        av_frame_unref(frame.get());
        return AVERROR_INVALIDDATA;
      }
      if (!enc) {
        enc = OpenEncoder(rc, frame.get(), format);
        if (!enc) return AVERROR_ENCODER_NOT_FOUND;
      }
      AVFrame* in = frame.get();
      if (in->format != format || in->width != enc->width || in->height != enc->height) {
        sws.reset(sws_getCachedContext(sws.release(), in->width, in->height, AVPixelFormat(in->format), enc->width,
                                       enc->height, format, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!converted) {
          converted = NewFrame();
          converted->format = format;
          converted->width = enc->width;
          converted->height = enc->height;
          if (av_frame_get_buffer(converted.get(), 0) < 0) return AVERROR(ENOMEM);
        }
        av_frame_make_writable(converted.get());
        sws_scale(sws.get(), in->data, in->linesize, 0, in->height, converted->data, converted->linesize);
        in = converted.get();
      }
      in->pts = next - lo;
      in->pict_type = next == lo ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      in->key_frame = next == lo;
      ++next;
      e = avcodec_send_frame(enc.get(), in);
      av_frame_unref(frame.get());
      if (e < 0) return e;
      e = DrainEncoder(rc, enc.get());
      if (e < 0) return e;
    }
  };

  for (const VideoPacket* p : packets) {
    if (next >= hi) break;
    PacketPtr pkt = NewPacket();
    av_packet_ref(pkt.get(), p->pkt.get());
    pkt->pts = p->d;
    pkt->dts = AV_NOPTS_VALUE;
    r = avcodec_send_packet(dec.get(), pkt.get());
    if (r < 0 && r != AVERROR_INVALIDDATA) break;
    r = takeFrames();
    if (r < 0) break;
  }
  if (r >= 0 || r == AVERROR_INVALIDDATA) {
    avcodec_send_packet(dec.get(), nullptr);
    int t = takeFrames();
    if (t < 0) r = t;
  }
  if (r >= 0 && enc) {
    avcodec_send_frame(enc.get(), nullptr);
    r = DrainEncoder(rc, enc.get());
  }
  sws.reset();
  if (r == AVERROR_EXIT || rc.encoderOpenFailed) return r < 0 ? r : AVERROR_EXTERNAL;
  if (next != hi) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "The frames %lld to %lld could not be decoded from the source for re-encoding",
                  static_cast<long long>(next), static_cast<long long>(hi - 1));
    rc.failure = buf;
    return r < 0 ? r : AVERROR_INVALIDDATA;
  }
  return r < 0 ? r : 0;
}

std::vector<const VideoPacket*> From(const std::vector<VideoPacket>& v, size_t first) {
  std::vector<const VideoPacket*> out;
  for (size_t i = first; i < v.size(); ++i) out.push_back(&v[i]);
  return out;
}

// The video of frames [fs, fe): re-encoded up to the first keyframe shown
// at or after fs, copied from there while the frames decode on their own,
// re-encoded again where the end cuts into references.
int RenderVideo(RenderContext& rc, int64_t fs, int64_t fe) {
  VideoSource& src = rc.video;
  std::vector<VideoPacket> buf;
  long k0 = -1, k1 = -1;
  for (int64_t margin = 0;; margin = margin * 2 + 64) {
    const int64_t target = std::max<int64_t>(0, fs - 1 - margin);
    src.Seek(target);
    buf.clear();
    k1 = -1;
    VideoPacket p;
    while (src.Next(p)) {
      buf.push_back(std::move(p));
      const VideoPacket& b = buf.back();
      if (k1 < 0) {
        if (b.opensRun && b.disp >= fs) k1 = long(buf.size()) - 1;
        continue;
      }
      if (b.disp >= 0 && b.disp < buf[size_t(k1)].disp) continue;  // a leading frame of k1
      break;
    }
    if (src.error() < 0) return src.error();
    k0 = -1;
    const long last = k1 >= 0 ? k1 : long(buf.size()) - 1;
    for (long i = 0; i <= last; ++i)
      if (buf[size_t(i)].key && buf[size_t(i)].disp >= 0 && buf[size_t(i)].disp <= fs) k0 = i;
    if (k0 >= 0 || target == 0) break;
  }
  int64_t lastDisp = -1;
  for (const auto& b : buf) lastDisp = std::max(lastDisp, b.disp);
  if (k0 < 0 && !(k1 >= 0 && buf[size_t(k1)].disp == fs)) {
    rc.failure = "No keyframe was found at or before the start of the segment";
    return AVERROR_INVALIDDATA;
  }

  const bool copies = k1 >= 0 && buf[size_t(k1)].disp < fe;
  if (!copies) {
    const int64_t hi = k1 >= 0 ? fe : std::min(fe, lastDisp + 1);
    return EncodeRun(rc, From(buf, size_t(k0)), fs, hi);
  }
  const int64_t kDisp = buf[size_t(k1)].disp;
  if (kDisp > fs) {
    int r = EncodeRun(rc, From(buf, size_t(k0)), fs, kDisp);
    if (r < 0) return r;
  }

  // Copy from k1. The current GOP is held back until the next keyframe,
  // so that the end can still be trimmed to a whole display range.
  std::vector<VideoPacket> gop;   // the packets of the current GOP, copied or not
  std::vector<size_t> held;       // indices into gop not yet written
  int64_t copiedMax = kDisp - 1;  // copied frames show at [kDisp, copiedMax]
  bool first = true;
  auto flushHeld = [&]() -> int {
    for (size_t i : held) {
      int r = CopyVideo(rc, gop[i], first);
      first = false;
      if (r < 0) return r;
      copiedMax = std::max(copiedMax, gop[i].disp);
    }
    held.clear();
    return 0;
  };
  size_t pos = size_t(k1);
  VideoPacket stopper;
  bool stopped = false;
  for (;;) {
    VideoPacket p;
    if (pos < buf.size()) {
      p = std::move(buf[pos++]);
    } else if (!src.Next(p)) {
      break;
    }
    if (p.disp < kDisp) continue;  // k1's leading frames went into the head
    if (p.disp >= fe) {
      stopper = std::move(p);
      stopped = true;
      break;
    }
    if (p.key && !gop.empty()) {
      int r = flushHeld();
      if (r < 0) return r;
      gop.clear();
    }
    gop.push_back(std::move(p));
    held.push_back(gop.size() - 1);
  }
  if (src.error() < 0) return src.error();
  if (!stopped) return flushHeld();  // the source ended inside the segment

  // Trim the held packets from the end until the copied frames show as
  // one unbroken range.
  for (;;) {
    std::set<int64_t> shown;
    for (size_t i : held) shown.insert(gop[i].disp);
    bool whole = true;
    int64_t expect = copiedMax + 1;
    for (int64_t d : shown) {
      if (d != expect) {
        whole = false;
        break;
      }
      ++expect;
    }
    if (whole || held.empty()) break;
    held.pop_back();
  }
  int r = flushHeld();
  if (r < 0) return r;
  if (copiedMax + 1 >= fe) return 0;

  // The frames the end cuts from their references: decode them from the
  // current GOP's keyframe, reading on until all of them are there.
  std::vector<VideoPacket> run;
  for (auto& g : gop) run.push_back(std::move(g));
  std::set<int64_t> wanted;
  for (int64_t d = copiedMax + 1; d < fe; ++d) wanted.insert(d);
  auto see = [&](const VideoPacket& v) { wanted.erase(v.disp); };
  for (const auto& v : run) see(v);
  see(stopper);
  run.push_back(std::move(stopper));
  VideoPacket p;
  while (!wanted.empty() && src.Next(p)) {
    see(p);
    run.push_back(std::move(p));
  }
  if (src.error() < 0) return src.error();
  if (run.empty() || !run.front().key) {
    rc.failure = "The end of the segment could not be decoded from a keyframe";
    return AVERROR_INVALIDDATA;
  }
  return EncodeRun(rc, From(run, 0), copiedMax + 1, fe);
}

void LogSampleFields(const MediaType& mt) {
  WriteLog("AM_MEDIA_TYPE - bFixedSizeSamples [bool]", mt.bFixedSizeSamples);
  WriteLog("AM_MEDIA_TYPE - bTemporalCompression [bool]", mt.bTemporalCompression);
  WriteLog("AM_MEDIA_TYPE - lSampleSize", mt.lSampleSize);
}

void LogVideoType(const MediaType& mt) {
  const VideoInfoHeader& v = mt.vih;
  WriteLog("** Source Video Compression Parameters...");
  LogSampleFields(mt);
  WriteLog("VIDEOINFOHEADER - dwBitRate", v.dwBitRate);
  WriteLog("VIDEOINFOHEADER - dwBitErrorRate", v.dwBitErrorRate);
  WriteLog("VIDEOINFOHEADER - AvgTimePerFrame", v.AvgTimePerFrame);
  WriteLog("BITMAPINFOHEADER - biWidth", v.biWidth);
  WriteLog("BITMAPINFOHEADER - biHeight", v.biHeight);
  WriteLog("BITMAPINFOHEADER - biPlanes", v.biPlanes);
  WriteLog("BITMAPINFOHEADER - biBitCount", v.biBitCount);
  WriteLog("BITMAPINFOHEADER - biCompression", v.biCompression);
  WriteLog("BITMAPINFOHEADER - biSizeImage", v.biSizeImage);
  WriteLog("BITMAPINFOHEADER - biXPelsPerMeter", v.biXPelsPerMeter);
  WriteLog("BITMAPINFOHEADER - biYPelsPerMeter", v.biYPelsPerMeter);
  WriteLog("BITMAPINFOHEADER - biClrUsed", v.biClrUsed);
  WriteLog("BITMAPINFOHEADER - biClrImportant", v.biClrImportant);
}

void LogAudioType(const MediaType& mt) {
  const WaveFormatEx& w = mt.wfx;
  WriteLog("** Source Audio Compression Parameters...");
  LogSampleFields(mt);
  WriteLog("WAVEFORMATEX - wFormatTag", w.wFormatTag);
  WriteLog("WAVEFORMATEX - nChannels", w.nChannels);
  WriteLog("WAVEFORMATEX - nSamplesPerSec", w.nSamplesPerSec);
  WriteLog("WAVEFORMATEX - nAvgBytesPerSec", w.nAvgBytesPerSec);
  WriteLog("WAVEFORMATEX - nBlockAlign", w.nBlockAlign);
  WriteLog("WAVEFORMATEX - wBitsPerSample", w.wBitsPerSample);
}

}  // namespace

SmartRenderStats LastSmartRenderStats() { return g_stats; }

void LogSourceCompressionParameters(const JobRecord& job, int segmentNumber, const SCompFmt0& video,
                                    const MediaType& audio, const MediaInfo& info) {
  if (segmentNumber != 0 || !job.logEnabled) return;
  LogVideoType(video.mt);
  WriteLog("** Video Compressor Enumeration...");
  EnumerateCompressors(CompressorCategory::Video);
  if (!info.hasAudio) return;
  LogAudioType(audio);
  WriteLog("** Audio Compressor Enumeration...");
  EnumerateCompressors(CompressorCategory::Audio);
}

bool AVI_SmartSplit(CAviSmartSplitter& splitter, const std::string& segmentName, SCompFmt0& video, MediaType& audio,
                    MediaInfo& info, int segmentNumber, double start, double stop, bool edit) {
  JobRecord& job = splitter.job;
  FrontEnd& ui = *job.ui;
  const bool log = job.logEnabled;
  const std::string& codecLine = splitter.codecLine;
  g_stats = SmartRenderStats{};
  ScopedRenderErrorLog errorScope;
  auto fail = [&](const std::string& message) {
    ui.MessageBox(message, Buttons::Ok, Icon::Error);
    MediaLog(job, "AVI_SmartSplit:  " + message);
    return false;
  };
  auto failCode = [&](const std::string& message, const std::string& label, int err) {
    ui.MessageBox(message, Buttons::Ok, Icon::Error);
    MediaLog(job, "AVI_SmartSplit:  ERROR: " + label + " [HRESULT]", err);
    return false;
  };

  Pipeline graph;
  graph.filters.push_back("Source: " + splitter.sourcePath);

  LogSourceCompressionParameters(job, segmentNumber, video, audio, info);

  // The source, opened for the render.
  ResetRenderErrors();
  VideoSource src;
  int err = 0;
  if (!src.Open(splitter.sourcePath, video.mt.streamIndex, &err))
    return failCode(
        "ERROR:\n\nUnable to establish RenderEngine FrontEnd." + std::string(kSplitOff) + "\n\n" + codecLine,
        "Unable to establish RenderEngine FrontEnd", err);
  const AVCodecParameters* vpar = src.stream()->codecpar;
  if (!avcodec_find_decoder(vpar->codec_id))
    return failCode(
        "ERROR:\n\nUnable to set the FFmpeg SmartRecompression Format. " + std::string(kSplitOff) + "\n\n" + codecLine,
        "Unable to set the FFmpeg SmartRecompression Format", AVERROR_DECODER_NOT_FOUND);
  graph.filters.push_back(std::string("Demuxer: ") + src.format()->iformat->name);
  if (src.unpacking()) graph.filters.push_back("Bitstream Filter: mpeg4_unpack_bframes");
  graph.filters.push_back(std::string("Video Decoder: ") + avcodec_get_name(vpar->codec_id));

  // The encoder for the frames that cannot be copied.
  Compressor videoEncoder;
  if (!info.uncompressedRgb) {
    const std::string code = ApplyFourccAlias(MediaSubtypeCode(video.mt));
    MediaLog(job, "AVI_SmartSplit:  FOURCC_alias - " + code);
    if (!FindEncoderByFourcc(CompressorCategory::Video, code, videoEncoder)) {
      const std::string message =
          "ERROR:\n\nUnable to find a video compression codec that supports the source file format." +
          std::string(kSplitOff) + "\n\n" + codecLine;
      ui.MessageBox(message, Buttons::Ok, Icon::Error);
      if (log) {
        LogPipelineStages(job, graph);
        WriteLog("AVI_SmartSplit:  " + message);
        WritePipelineDump(graph, GraphPath());
      }
      return false;
    }
    graph.filters.push_back("Video Encoder: " + videoEncoder.friendlyName);
  }

  // Audio: copied, or PCM when the user accepts it for want of an encoder.
  AudioMode audioMode = AudioMode::PacketCopy;
  if (info.hasAudio && !info.pcmAudio) {
    const std::string id = MediaSubtypeCode(audio);
    MediaLog(job, "AVI_SmartSplit:  Audio Codec ID -  " + id);
    Compressor audioEncoder;
    if (!FindAudioEncoderForSource(job, audio, audioEncoder) &&
        !FindEncoderByFourcc(CompressorCategory::Audio, id, audioEncoder)) {
      MediaLog(job, "AVI_SmartSplit:  No compatible audio compression codec detected.  Audio Codec ID -  " + id);
      Answer a = ui.MessageBox(
          "ERROR:\n\nUnable to find an audio compression codec that supports the source file format.\n\nAudio Codec "
          "ID:  " +
              id +
              " \n\nDo you want to transcode the file segment audio streams to the PCM format?\n(NOTE: Transcoding "
              "may produce file segments that are larger than selected.)",
          Buttons::YesNo, Icon::Error);
      if (a != Answer::Yes)
        return fail("ERROR:\n\nUnable to find an audio compression codec that supports the source file format." +
                    std::string(kSplitOff) + "\n\nAudio Codec ID:  " + id);
      info.pcmAudio = info.forcePcmAudio = true;
      MediaLog(job, "AVI_SmartSplit:  Force Audio Output to PCM Format [bool]", 1);
    }
    if (!info.pcmAudio) {
      MediaLog(job, "AVI_SmartSplit:  Audio Codec FriendlyName -  " + audioEncoder.friendlyName);
      graph.filters.push_back("Audio Encoder: " + audioEncoder.friendlyName);
      // The closest format the encoder offers, chosen once per job; the
      // packets themselves are copied, so it stands ready for a re-encode.
      const std::vector<AudioStreamCaps> caps = AudioEncoderCaps(audioEncoder.codec);
      if (segmentNumber == 0) SelectAudioCodecRecompressionParams(audio, caps, splitter.audioChoice);
      if (segmentNumber == 0 && log && size_t(splitter.audioChoice.capsIndex) < caps.size()) {
        const AudioStreamCaps& c = caps[size_t(splitter.audioChoice.capsIndex)];
        WriteLog("** Audio Recompression Parameters...");
        WriteLog("bFixedSizeSamples [bool]", 0);
        WriteLog("bTemporalCompression [bool]", 0);
        WriteLog("lSampleSize", 0);
        WriteLog("nChannels", c.format.nChannels);
        WriteLog("nChannels [adjusted]", splitter.audioChoice.adjustedChannels);
        WriteLog("nSamplesPerSec", c.format.nSamplesPerSec);
        WriteLog("nSamplesPerSec [adjusted]", splitter.audioChoice.adjustedSampleRate);
        WriteLog("nAvgBytesPerSec", c.format.nAvgBytesPerSec);
        WriteLog("nBlockAlign", c.format.nBlockAlign);
        WriteLog("wBitsPerSample", c.format.wBitsPerSample);
        WriteLog("wBitsPerSample [adjusted]", splitter.audioChoice.adjustedBitsPerSample);
      }
    }
  }
  if (info.hasAudio) {
    if (info.forcePcmAudio)
      audioMode = AudioMode::DecodeToPcm;
    else if (info.pcmAudio)
      audioMode = AudioMode::PcmSlice;
  }

  // Frames [fs, fe) of the source; the audio follows their times.
  const double fps = src.fps();
  const int64_t fs = int64_t(std::ceil(start * fps - 1e-6));
  int64_t fe = int64_t(std::ceil(stop * fps - 1e-6));
  if (stop >= info.duration) fe = std::max(fe, int64_t(std::llround(info.duration * fps)));
  if (src.frameCount() > 0) fe = std::min(fe, src.frameCount());
  if (fe <= fs) return fail("ERROR:\n\nUnable to render video group pins. " + std::string(kSplitOff));

  SegmentMuxer mux;
  if ((err = mux.Open(segmentName)) < 0)
    return failCode("ERROR:\n\nUnable to establish the FFmpeg media pipeline." + std::string(kSplitOff),
                    "Unable to establish the FFmpeg media pipeline", err);
  MediaLog(job, "** Render Streams...");
  AVStream* vout = mux.AddStream(vpar, av_inv_q(src.frameRate()));
  if (!vout)
    return failCode("ERROR:\n\nUnable to render video group pins. " + std::string(kSplitOff),
                    "Unable to render video group pins", AVERROR(ENOMEM));
  vout->codecpar->codec_tag = vpar->codec_tag;
  vout->avg_frame_rate = vout->r_frame_rate = src.frameRate();
  graph.filters.push_back("AVI Mux");
  graph.filters.push_back("File Writer: " + segmentName);
  graph.links.push_back("Source -> Video Decoder -> Video Encoder -> AVI Mux (re-encoded frames)");
  graph.links.push_back("Source -> AVI Mux (copied frames)");

  std::unique_ptr<AudioTrack> audioTrack;
  if (info.hasAudio) {
    audioTrack = std::make_unique<AudioTrack>();
    if (!audioTrack->Open(src, audio.streamIndex, audioMode, double(fs) / fps, double(fe) / fps, &err))
      return failCode("ERROR:\n\nUnable to render audio group pins. " + std::string(kSplitOff),
                      "Unable to render audio group pins", err);
    AVStream* aout = mux.AddStream(audioTrack->outputParameters(), audioTrack->outputTimeBase());
    if (!aout)
      return failCode("ERROR:\n\nUnable to render audio group pins. " + std::string(kSplitOff),
                      "Unable to render audio group pins", AVERROR(ENOMEM));
    audioTrack->SetOutput(&mux, aout->index);
    graph.links.push_back(audioMode == AudioMode::PacketCopy ? "Source -> AVI Mux (audio copied)"
                          : audioMode == AudioMode::PcmSlice ? "Source -> AVI Mux (PCM audio trimmed)"
                                                             : "Source -> Audio Decoder -> AVI Mux (PCM audio)");
  }
  MediaLog(job, "PCM Audio Flag [bool]", info.pcmAudio);
  MediaLog(job, "** Create Graph Interfaces...");

  auto removeSegment = [&]() {
    mux.Close();
    DeleteFile(segmentName);
  };
  const std::string runFailed =
      "ERROR:\n\nUnable to run the FFmpeg media pipeline. " + std::string(kSplitOff) + "\n\n" + codecLine;
  if ((err = mux.Start()) < 0) {
    removeSegment();
    return failCode(runFailed, "Unable to run the FFmpeg media pipeline", err);
  }
  if (segmentNumber == 0 && log) {
    LogPipelineStages(job, graph);
    WritePipelineDump(graph, GraphPath());
  }

  RenderContext rc(splitter, job, src, mux);
  rc.audio = audioTrack.get();
  rc.encoder = videoEncoder.codec;
  rc.videoIndex = vout->index;
  rc.frameTb = av_inv_q(src.frameRate());
  rc.start = start;
  rc.stop = stop;
  rc.duration = info.duration;
  rc.fileSizeKB = info.fileSizeKB;
  rc.edit = edit;
  ResetRenderErrors();
  err = RenderVideo(rc, fs, fe);
  if (err >= 0 && audioTrack) err = audioTrack->Finish(double(rc.written) / fps);
  if (rc.abort) {
    removeSegment();
    splitter.aborted = true;
    return false;
  }
  if (err < 0) {
    removeSegment();
    const RenderErrorState errors = RenderErrors();
    if (rc.encoderOpenFailed || errors.flag || !rc.failure.empty()) {
      // What the libraries (or the cut) reported first.
      std::string text = errors.count ? errors.text : "FFmpeg Error:\n\n" + rc.failure + "\n";
      if (!rc.failure.empty() && !rc.encoderOpenFailed) text = "FFmpeg Error:\n\n" + rc.failure + "\n";
      ui.MessageBox(text, Buttons::Ok, Icon::Error);
      MediaLog(job, "AVI_SmartSplit:  " + text);
      const std::string code = ApplyFourccAlias(MediaSubtypeCode(video.mt));
      const std::string reference =
          "Codec Registry Reference:  vidc." + code + " = " + (rc.encoder ? rc.encoder->name : "");
      MediaLog(job, "AVI_SmartSplit:  " + reference);
      ui.MessageBox("ERROR:\n\nThe smart cut of the FFmpeg media libraries reported an error. " +
                        std::string(kSplitOff) + "\n\n" + codecLine + "\n" + reference,
                    Buttons::Ok, Icon::Error);
      return false;
    }
    return failCode(runFailed, "Unable to run the FFmpeg media pipeline", err);
  }
  if ((err = mux.Finish()) < 0) {
    removeSegment();
    return failCode(runFailed, "Unable to run the FFmpeg media pipeline", err);
  }
  MediaLog(job, "SPLIT COMPLETE FOR SEGMENT NUMBER", segmentNumber);
  return true;
}

}  // namespace tess
