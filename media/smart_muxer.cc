#include "media/smart_muxer.h"

namespace tess {

int SegmentMuxer::Open(const std::string& path) {
  AVFormatContext* oc = nullptr;
  int r = avformat_alloc_output_context2(&oc, nullptr, "avi", path.c_str());
  if (r < 0) return r;
  oc_.reset(oc);
  path_ = path;
  return 0;
}

AVStream* SegmentMuxer::AddStream(const AVCodecParameters* par, AVRational tb) {
  AVStream* st = avformat_new_stream(oc_.get(), nullptr);
  if (!st) return nullptr;
  if (avcodec_parameters_copy(st->codecpar, par) < 0) return nullptr;
  st->time_base = tb;
  return st;
}

int SegmentMuxer::Start() {
  int r = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return r;
  r = avformat_write_header(oc_.get(), nullptr);
  return r < 0 ? r : 0;
}

int SegmentMuxer::Write(AVPacket* pkt, int streamIndex, AVRational tb) {
  pkt->stream_index = streamIndex;
  av_packet_rescale_ts(pkt, tb, oc_->streams[streamIndex]->time_base);
  pkt->pos = -1;
  return av_interleaved_write_frame(oc_.get(), pkt);
}

int SegmentMuxer::Finish() {
  const int r = av_write_trailer(oc_.get());
  const int c = avio_closep(&oc_->pb);
  return r < 0 ? r : c;
}

}  // namespace tess
