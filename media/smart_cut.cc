#include "media/smart_cut.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "job/frontend.h"
#include "job/job_record.h"
#include "media/segment_render.h"
#include "media/smart_encoder.h"

namespace tess {
namespace {

void ShowRenderProgress(CutContext& rc) {
  const int64_t t = int64_t(rc.start + double(rc.written) / rc.video.fps());
  if (t == rc.lastProgress) return;
  rc.lastProgress = t;
  const float fraction =
      rc.edit ? float((double(t) - rc.start) / (rc.stop - rc.start)) : float(double(t) / rc.duration);
  ShowSegmentProgress(*rc.job.ui, t, fraction, rc.edit, rc.fileSizeKB);
}

// Writes one video packet as the segment's next frame.
int WriteVideo(CutContext& rc, AVPacket* pkt, bool key) {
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

void LogFailedCall(const CutContext& rc, const char* call, int err) {
  MediaLog(rc.job, std::string("RenderVideo:  ") + call + ": " + AvErrorText(err));
}

// A copied packet, with the stream's decoder headers in front of it when
// it opens a run and lacks them.
int CopyVideo(CutContext& rc, const VideoPacket& p, bool opensRun) {
  PacketPtr out = NewPacket();
  if (opensRun && p.key && !p.ownHeaders && !p.headers.empty()) {
    if (av_new_packet(out.get(), int(p.headers.size()) + p.pkt->size) < 0) return AVERROR(ENOMEM);
    std::copy(p.headers.begin(), p.headers.end(), out->data);
    std::copy(p.pkt->data, p.pkt->data + p.pkt->size, out->data + p.headers.size());
  } else if (int r = av_packet_ref(out.get(), p.pkt.get()); r < 0) {
    LogFailedCall(rc, "av_packet_ref", r);
    return r;
  }
  ++rc.copiedFrames;
  return WriteVideo(rc, out.get(), p.key);
}

std::vector<const VideoPacket*> From(const std::vector<VideoPacket>& v, size_t first) {
  std::vector<const VideoPacket*> out;
  for (size_t i = first; i < v.size(); ++i) out.push_back(&v[i]);
  return out;
}

// Decodes packets (decode order, from a keyframe) and encodes again the
// frames shown at [lo, hi), in display order. They must all come out.
class RunEncoder {
 public:
  RunEncoder(CutContext& rc, int64_t lo, int64_t hi) : rc_(rc), lo_(lo), hi_(hi), next_(lo) {}

  int Run(const std::vector<const VideoPacket*>& packets) {
    if (hi_ <= lo_) return 0;
    int r = OpenDecoder();
    if (r < 0) return r;
    FindRepeats(packets);
    r = Decode(packets);
    if (r >= 0 || r == AVERROR_INVALIDDATA) {
      int t = avcodec_send_packet(dec_.get(), nullptr);
      if (t >= 0 || t == AVERROR_EOF) t = TakeFrames();
      if (t >= 0) t = Repeats();
      if (t < 0) r = t;
    }
    if (r >= 0 && enc_) {
      r = avcodec_send_frame(enc_.get(), nullptr);
      if (r >= 0 || r == AVERROR_EOF) r = Drain();
    }
    if (r == AVERROR_EXIT || rc_.encoderOpenFailed || rc_.encoderMissing) return r < 0 ? r : AVERROR_EXTERNAL;
    if (next_ != hi_) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "The frames %lld to %lld could not be decoded from the source for re-encoding",
                    static_cast<long long>(next_), static_cast<long long>(hi_ - 1));
      rc_.failure = buf;
      return r < 0 ? r : AVERROR_INVALIDDATA;
    }
    return r < 0 ? r : 0;
  }

 private:
  int OpenDecoder() {
    const AVCodecParameters* par = rc_.video.stream()->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return AVERROR_DECODER_NOT_FOUND;
    dec_.reset(avcodec_alloc_context3(decoder));
    if (!dec_) return AVERROR(ENOMEM);
    if (int r = avcodec_parameters_to_context(dec_.get(), par); r < 0) {
      LogFailedCall(rc_, "avcodec_parameters_to_context", r);
      return r;
    }
    dec_->thread_count = 1;
    return avcodec_open2(dec_.get(), decoder, nullptr);
  }

  // A not-coded frame shows its anchor's picture again and comes out of
  // no decoder: it is the last coded anchor before it in decode order.
  void FindRepeats(const std::vector<const VideoPacket*>& packets) {
    int64_t anchor = -1;
    for (const VideoPacket* p : packets) {
      displayOf_[p->d] = p->disp;
      if (p->kind == PictureKind::NotCoded) {
        if (anchor >= 0 && p->disp >= 0) {
          repeatOf_[p->disp] = anchor;
          sources_.insert(anchor);
        }
      } else if (p->kind != PictureKind::Bidirectional) {
        anchor = p->disp;
      }
    }
  }

  // The packets until the last wanted frame is out; invalid data in a
  // packet is left to the count of frames at the end.
  int Decode(const std::vector<const VideoPacket*>& packets) {
    int r = 0;
    for (const VideoPacket* p : packets) {
      if (next_ >= hi_) break;
      if (p->kind == PictureKind::NotCoded) continue;
      PacketPtr pkt = NewPacket();
      if ((r = av_packet_ref(pkt.get(), p->pkt.get())) < 0) {
        LogFailedCall(rc_, "av_packet_ref", r);
        return r;
      }
      pkt->pts = p->d;
      pkt->dts = AV_NOPTS_VALUE;
      r = avcodec_send_packet(dec_.get(), pkt.get());
      if (r < 0 && r != AVERROR_INVALIDDATA) return r;
      r = TakeFrames();
      if (r < 0) return r;
    }
    return r;
  }

  int TakeFrames() {
    for (;;) {
      int e = avcodec_receive_frame(dec_.get(), frame_.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
      if (e < 0) return e;
      auto it = displayOf_.find(frame_->pts);
      const int64_t disp = it == displayOf_.end() ? -1 : it->second;
      if (sources_.count(disp)) held_[disp].reset(av_frame_clone(frame_.get()));
      e = Place(disp, frame_.get());
      av_frame_unref(frame_.get());
      if (e < 0) return e;
      if ((e = Repeats()) < 0) return e;
    }
  }

  int Place(int64_t disp, AVFrame* frame) {
    if (disp < lo_ || disp >= hi_) return 0;
    // A frame missing or out of place: the cut cannot be matched.
    if (disp != next_) return AVERROR_INVALIDDATA;
    const int e = Encode(frame);
    return e < 0 ? e : Drain();
  }

  // The not-coded frames due next, once their anchor's picture is out.
  int Repeats() {
    for (;;) {
      const auto r = repeatOf_.find(next_);
      if (next_ >= hi_ || r == repeatOf_.end()) return 0;
      const auto h = held_.find(r->second);
      if (h == held_.end() || !h->second) return 0;
      if (int e = Place(next_, h->second.get()); e < 0) return e;
    }
  }

  // The decoded frame as the segment's next re-encoded one.
  int Encode(AVFrame* frame) {
    if (!enc_) {
      if (!rc_.encoder && !rc_.encoderMissing && rc_.findEncoder) rc_.encoder = rc_.findEncoder();
      if (!rc_.encoder) {
        rc_.encoderMissing = true;
        return AVERROR_ENCODER_NOT_FOUND;
      }
      enc_ = OpenVideoEncoder(rc_.job, rc_.encoder, rc_.video, frame, format_, &rc_.encoderOpenFailed);
      if (!enc_) return AVERROR_ENCODER_NOT_FOUND;
    }
    AVFrame* in = frame;
    if (in->format != format_ || in->width != enc_->width || in->height != enc_->height) {
      int r = Convert(in);
      if (r < 0) return r;
      in = converted_.get();
    }
    in->pts = next_ - lo_;
    in->pict_type = next_ == lo_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    in->key_frame = next_ == lo_;
    ++next_;
    return avcodec_send_frame(enc_.get(), in);
  }

  // Scales in into the encoder's size and format.
  int Convert(const AVFrame* in) {
    sws_.reset(sws_getCachedContext(sws_.release(), in->width, in->height, AVPixelFormat(in->format), enc_->width,
                                    enc_->height, format_, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) {
      MediaLog(rc_.job, "RenderVideo:  sws_getCachedContext failed");
      return AVERROR(EINVAL);
    }
    if (!converted_) {
      converted_ = NewFrame();
      converted_->format = format_;
      converted_->width = enc_->width;
      converted_->height = enc_->height;
      if (av_frame_get_buffer(converted_.get(), 0) < 0) return AVERROR(ENOMEM);
    }
    int r = av_frame_make_writable(converted_.get());
    if (r < 0) return r;
    r = sws_scale(sws_.get(), in->data, in->linesize, 0, in->height, converted_->data, converted_->linesize);
    return r < 0 ? r : 0;
  }

  int Drain() {
    return DrainEncoder(enc_.get(), [this](AVPacket* pkt) {
      ++rc_.encodedFrames;
      return WriteVideo(rc_, pkt, pkt->flags & AV_PKT_FLAG_KEY);
    });
  }

  CutContext& rc_;
  const int64_t lo_, hi_;
  int64_t next_;
  std::map<int64_t, int64_t> displayOf_;
  std::map<int64_t, int64_t> repeatOf_;  // a not-coded frame's display index: its anchor's
  std::set<int64_t> sources_;            // anchors shown again
  std::map<int64_t, FramePtr> held_;     // their pictures
  CodecPtr dec_;
  CodecPtr enc_;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  SwsPtr sws_;
  FramePtr converted_;
  FramePtr frame_ = NewFrame();
};

int EncodeRun(CutContext& rc, const std::vector<const VideoPacket*>& packets, int64_t lo, int64_t hi) {
  return RunEncoder(rc, lo, hi).Run(packets);
}

class VideoCut {
 public:
  VideoCut(CutContext& rc, int64_t fs, int64_t fe) : rc_(rc), src_(rc.video), fs_(fs), fe_(fe) {}

  int Run() {
    int r = FindKeyframes();
    if (r < 0) return r;
    if (k0_ < 0 && !(k1_ >= 0 && buf_[size_t(k1_)].disp == fs_)) {
      rc_.failure = "No keyframe was found at or before the start of the segment";
      return AVERROR_INVALIDDATA;
    }
    if (!(k1_ >= 0 && buf_[size_t(k1_)].disp < fe_)) return EncodeWhole();
    kDisp_ = buf_[size_t(k1_)].disp;
    copiedMax_ = kDisp_ - 1;
    if (kDisp_ > fs_ && (r = EncodeRun(rc_, From(buf_, size_t(k0_)), fs_, kDisp_)) < 0) return r;
    if ((r = HoldFromK1()) < 0) return r;
    if (!stopped_) return FlushHeld();  // the source ended inside the segment
    std::vector<int64_t> shown;
    for (size_t i : held_) shown.push_back(gop_[i].disp);
    held_.resize(CopyableHeldCount(shown, copiedMax_));
    if ((r = FlushHeld()) < 0) return r;
    if (copiedMax_ + 1 >= fe_) return 0;
    return EncodeTail();
  }

 private:
  // k1: the first packet that opens a run and shows at or after fs, read
  // with its leading frames; k0: the last keyframe up to k1 shown at or
  // before fs. The reader starts further back until k0 is found.
  int FindKeyframes() {
    for (int64_t margin = 0;; margin = margin * 2 + 64) {
      const int64_t target = std::max<int64_t>(0, fs_ - 1 - margin);
      if (int r = src_.Seek(target); r < 0) {
        LogFailedCall(rc_, "av_seek_frame", r);
        return r;
      }
      ReadToK1();
      if (src_.error() < 0) return src_.error();
      k0_ = -1;
      const long last = k1_ >= 0 ? k1_ : long(buf_.size()) - 1;
      for (long i = 0; i <= last; ++i)
        if (buf_[size_t(i)].key && buf_[size_t(i)].disp >= 0 && buf_[size_t(i)].disp <= fs_) k0_ = i;
      if (k0_ >= 0 || target == 0) return 0;
    }
  }

  void ReadToK1() {
    buf_.clear();
    k1_ = -1;
    VideoPacket p;
    while (src_.Next(p)) {
      buf_.push_back(std::move(p));
      const VideoPacket& b = buf_.back();
      if (k1_ < 0) {
        if (b.opensRun && b.disp >= fs_) k1_ = long(buf_.size()) - 1;
        continue;
      }
      if (b.disp >= 0 && b.disp < buf_[size_t(k1_)].disp) continue;  // a leading frame of k1
      break;
    }
  }

  // No copy in the segment: all of it from k0.
  int EncodeWhole() {
    int64_t lastDisp = -1;
    for (const auto& b : buf_) lastDisp = std::max(lastDisp, b.disp);
    const int64_t hi = k1_ >= 0 ? fe_ : std::min(fe_, lastDisp + 1);
    return EncodeRun(rc_, From(buf_, size_t(k0_)), fs_, hi);
  }

  // Copies from k1. The current GOP is held back until the next keyframe,
  // so that the end can still be trimmed to a whole display range.
  int HoldFromK1() {
    size_t pos = size_t(k1_);
    for (;;) {
      VideoPacket p;
      if (pos < buf_.size()) {
        p = std::move(buf_[pos++]);
      } else if (!src_.Next(p)) {
        break;
      }
      if (p.disp < kDisp_) continue;  // k1's leading frames went into the head
      if (p.disp >= fe_) {
        stopper_ = std::move(p);
        stopped_ = true;
        break;
      }
      if (p.key && !gop_.empty()) {
        int r = FlushHeld();
        if (r < 0) return r;
        gop_.clear();
      }
      gop_.push_back(std::move(p));
      held_.push_back(gop_.size() - 1);
    }
    return src_.error() < 0 ? src_.error() : 0;
  }

  int FlushHeld() {
    for (size_t i : held_) {
      int r = CopyVideo(rc_, gop_[i], first_);
      first_ = false;
      if (r < 0) return r;
      copiedMax_ = std::max(copiedMax_, gop_[i].disp);
    }
    held_.clear();
    return 0;
  }

  // The frames the end cuts from their references: decoded from the
  // current GOP's keyframe, reading on until all of them are there.
  int EncodeTail() {
    std::vector<VideoPacket> run;
    for (auto& g : gop_) run.push_back(std::move(g));
    std::set<int64_t> wanted;
    for (int64_t d = copiedMax_ + 1; d < fe_; ++d) wanted.insert(d);
    for (const auto& v : run) wanted.erase(v.disp);
    wanted.erase(stopper_.disp);
    run.push_back(std::move(stopper_));
    VideoPacket p;
    while (!wanted.empty() && src_.Next(p)) {
      wanted.erase(p.disp);
      run.push_back(std::move(p));
    }
    if (src_.error() < 0) return src_.error();
    if (run.empty() || !run.front().key) {
      rc_.failure = "The end of the segment could not be decoded from a keyframe";
      return AVERROR_INVALIDDATA;
    }
    return EncodeRun(rc_, From(run, 0), copiedMax_ + 1, fe_);
  }

  CutContext& rc_;
  VideoSource& src_;
  const int64_t fs_, fe_;
  std::vector<VideoPacket> buf_;  // read from the seek to k1 and its leading frames
  long k0_ = -1, k1_ = -1;
  int64_t kDisp_ = 0;             // where k1 shows
  std::vector<VideoPacket> gop_;  // the packets of the current GOP, copied or not
  std::vector<size_t> held_;      // indices into gop_ not yet written
  int64_t copiedMax_ = 0;         // copied frames show at [kDisp_, copiedMax_]
  bool first_ = true;             // the next copy opens the run
  VideoPacket stopper_;           // the first packet shown at or after fe
  bool stopped_ = false;
};

}  // namespace

size_t CopyableHeldCount(const std::vector<int64_t>& shown, int64_t copiedMax) {
  for (size_t n = shown.size(); n > 0; --n) {
    const std::set<int64_t> frames(shown.begin(), shown.begin() + long(n));
    int64_t expect = copiedMax + 1;
    bool whole = true;
    for (int64_t d : frames) {
      if (d != expect) {
        whole = false;
        break;
      }
      ++expect;
    }
    if (whole) return n;
  }
  return 0;
}

int RenderVideo(CutContext& rc, int64_t fs, int64_t fe) { return VideoCut(rc, fs, fe).Run(); }

}  // namespace tess
