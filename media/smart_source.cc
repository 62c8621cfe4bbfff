#include "media/smart_source.h"

#include <algorithm>

namespace tess {

int64_t VideoSource::StartTime() const { return st_->start_time != AV_NOPTS_VALUE ? st_->start_time : 0; }

bool VideoSource::Open(const std::string& path, int streamIndex, int* err,
                       std::shared_ptr<const AviFrameCount> frames) {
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
  if (id_ == AV_CODEC_ID_MPEG4 && (*err = Packed(&packed_)) < 0) return false;
  if (id_ == AV_CODEC_ID_MPEG4 && par->extradata_size > 0) {
    ParseMpeg4Vol(par->extradata, size_t(par->extradata_size), vol_);
    headers_ = Mpeg4Headers(par->extradata, size_t(par->extradata_size));
  } else if (id_ == AV_CODEC_ID_H264 && par->extradata_size > 0) {
    h264_.AddExtradata(par->extradata, size_t(par->extradata_size));
  }
  const AVCodecDescriptor* desc = avcodec_descriptor_get(id_);
  intraOnly_ = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
  ReadIndex(std::move(frames));
  return true;
}

void VideoSource::ReadIndex(std::shared_ptr<const AviFrameCount> frames) {
  if (std::string(ctx_->iformat->name) != "avi") return;
  table_ = frames ? std::move(frames) : std::make_shared<const AviFrameCount>(CountAviFrames(ctx_.get(), vi_));
  frameCount_ = table_->frames;
}

const std::vector<FrameSlot>& VideoSource::slots() const {
  static const std::vector<FrameSlot> kNone;
  return table_ ? table_->slots : kNone;
}

void VideoSource::SetAudio(int streamIndex, AudioSink* sink) {
  if (streamIndex < 0 || unsigned(streamIndex) >= ctx_->nb_streams) return;
  ai_ = streamIndex;
  sink_ = sink;
  ctx_->streams[ai_]->discard = AVDISCARD_DEFAULT;
}

int VideoSource::PumpAudio() {
  PacketPtr pkt = NewPacket();
  int r = av_read_frame(ctx_.get(), pkt.get());
  if (r == AVERROR_EOF) return 0;
  if (r < 0) return r;
  if (pkt->stream_index == ai_ && sink_) sink_->Feed(std::move(pkt));
  return 1;
}

// Whether the first packets hold packed B-frames (two VOPs in one packet);
// only then is the stream unpacked on the way in. The reader goes back to
// the start after.
int VideoSource::Packed(bool* packed) {
  PacketPtr pkt = NewPacket();
  *packed = false;
  for (int n = 0; n < 48 && !*packed && av_read_frame(ctx_.get(), pkt.get()) >= 0;) {
    if (pkt->stream_index == vi_ && pkt->size > 0) {
      *packed = ParseMpeg4Packet(pkt->data, size_t(pkt->size), nullptr, true).vops > 1;
      ++n;
    }
    av_packet_unref(pkt.get());
  }
  return av_seek_frame(ctx_.get(), vi_, StartTime(), AVSEEK_FLAG_BACKWARD);
}

int VideoSource::Seek(int64_t frame) {
  if (sink_) sink_->Clear();
  const int64_t ts = frame <= 0 ? StartTime() : av_rescale_q(frame, av_inv_q(frameRate_), st_->time_base) + StartTime();
  int r = av_seek_frame(ctx_.get(), vi_, ts, AVSEEK_FLAG_BACKWARD);
  if (r < 0 && frame <= 0) r = avformat_seek_file(ctx_.get(), -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
  if (r < 0) return r;
  delayed_.reset();
  unpacked_.clear();
  anchorIncrement_ = -1;
  queue_.clear();
  popped_ = 0;
  pendingAnchor_ = -1;
  inPeriod_ = false;
  pending_ = 0;
  eof_ = false;
  lastD_ = -1;
  numbered_ = false;
  return 0;
}

bool VideoSource::Next(VideoPacket& out) {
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

// Whether a packet just read is a video frame to pass on: audio goes to the
// sink, other streams and empty chunks (a repeat of the previous frame that
// no decoder sees) are dropped.
bool VideoSource::Take(AVPacket* pkt) {
  if (pkt->stream_index == ai_ && sink_) {
    PacketPtr audio = NewPacket();
    av_packet_move_ref(audio.get(), pkt);
    sink_->Feed(std::move(audio));
    return false;
  }
  if (pkt->stream_index != vi_ || pkt->size <= 0) {
    av_packet_unref(pkt);
    return false;
  }
  return true;
}

// One packet in decode order, classified; false at the end.
bool VideoSource::ReadRaw(VideoPacket& out) {
  PacketPtr pkt;
  for (;;) {
    if (!unpacked_.empty()) {
      pkt = std::move(unpacked_.front());
      unpacked_.pop_front();
      break;
    }
    PacketPtr raw = NewPacket();
    const int r = av_read_frame(ctx_.get(), raw.get());
    if (r < 0) {
      if (r != AVERROR_EOF) {
        error_ = r;
        return false;
      }
      // A B-frame whose placeholder the file lacks still shows.
      if (!delayed_) return false;
      unpacked_.push_back(std::move(delayed_));
      continue;
    }
    if (!Take(raw.get())) continue;
    if (!numbered_) Number(raw.get());
    if (packed_) {
      Unpack(std::move(raw));
      continue;
    }
    pkt = std::move(raw);
    break;
  }
  const int64_t d = DecodeIndex(pkt.get());
  next_ = d + 1;
  lastD_ = d;
  out.d = d;
  Classify(pkt.get(), out);
  out.pkt = std::move(pkt);
  return true;
}

// A chunk after a packed one gives the frame held back and holds its own,
// until a placeholder ends the run. Told apart by the VOP headers: a
// placeholder is not coded and shows at the time of the anchor before it,
// while a not-coded frame of its own (a repeat of the previous picture)
// has a later time and stays a frame.
void VideoSource::Unpack(PacketPtr pkt) {
  const uint8_t* data = pkt->data;
  const size_t size = size_t(pkt->size);
  Mpeg4Packet m = ParseMpeg4Packet(data, size, vol_.valid ? &vol_ : nullptr, true);
  if (Mpeg4Vol v; m.hasVol && ParseMpeg4Vol(data, size, v)) {
    vol_ = v;
    m = ParseMpeg4Packet(data, size, &vol_, true);
  }
  const bool placeholder = m.vops == 1 && m.kind == PictureKind::NotCoded && m.moduloTimeBase == 0 &&
                           anchorIncrement_ >= 0 && m.timeIncrement == anchorIncrement_;
  if (m.vops >= 1 && m.codingType != 2 && !placeholder) anchorIncrement_ = m.timeIncrement;
  if (delayed_) {
    delayed_->pts = pkt->pts;
    delayed_->dts = pkt->dts;
    unpacked_.push_back(std::move(delayed_));
    if (placeholder) return;
    if (m.vops == 1) {
      delayed_ = std::move(pkt);
      return;
    }
  }
  if (m.vops > 1 && m.secondVop > 0 && m.secondVop < size) {
    PacketPtr b = NewPacket();
    if (av_packet_ref(b.get(), pkt.get()) == 0) {
      b->data += m.secondVop;
      b->size -= int(m.secondVop);
      pkt->size = int(m.secondVop);
      delayed_ = std::move(b);
    }
  }
  unpacked_.push_back(std::move(pkt));
}

int64_t VideoSource::DecodeIndex(const AVPacket* pkt) const {
  int64_t d = next_;
  if (slots().empty()) {
    // Without an index the time stamps number the frames.
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    d = ts != AV_NOPTS_VALUE ? av_rescale_q(ts - StartTime(), st_->time_base, av_inv_q(frameRate_)) : lastD_ + 1;
  }
  return d <= lastD_ ? lastD_ + 1 : d;  // decode indices only grow
}

// The number of the first frame read after a seek: the data chunks the
// index lists before its time stamp.
void VideoSource::Number(const AVPacket* pkt) {
  numbered_ = true;
  const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  const std::vector<FrameSlot>& slots = this->slots();
  if (slots.empty() || ts == AV_NOPTS_VALUE) {
    next_ = 0;
    return;
  }
  auto it =
      std::lower_bound(slots.begin(), slots.end(), ts, [](const FrameSlot& s, int64_t t) { return s.timestamp < t; });
  next_ = it == slots.end() ? slots.back().before + 1 : it->before;
}

void VideoSource::Classify(const AVPacket* pkt, VideoPacket& p) {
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

// Display order. H.264 with picture order counts: by count inside each IDR
// period, which begins and ends there. Otherwise: a B-frame shows before
// the anchor decoded ahead of it; an anchor shows when the next anchor
// arrives.
void VideoSource::Add(VideoPacket p) {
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

void VideoSource::SetDisp(VideoPacket& p, int64_t disp) {
  p.disp = disp;
  reorder_ = std::max(reorder_, p.d - disp);
}

// The frame of the period with the lowest picture order count shows next,
// once enough later frames have arrived that none can come before it.
void VideoSource::ResolveLowest() {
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

void VideoSource::ResolvePeriod() {
  while (pending_ > 0) ResolveLowest();
}

void VideoSource::ResolveAtEnd() {
  ResolvePeriod();
  if (pendingAnchor_ >= popped_ && size_t(pendingAnchor_ - popped_) < queue_.size())
    SetDisp(queue_[size_t(pendingAnchor_ - popped_)], lastD_);
  pendingAnchor_ = -1;
  for (auto& p : queue_)
    if (p.disp == kUnresolved) p.disp = -1;
}

}  // namespace tess
