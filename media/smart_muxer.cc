#include "media/smart_muxer.h"

#include "media/render_errors.h"

namespace tess {

int SegmentMuxer::Open(const std::string& path, const char* format) {
  AVFormatContext* oc = nullptr;
  int r = avformat_alloc_output_context2(&oc, nullptr, format, path.c_str());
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

int SegmentMuxer::NoteIo(int r) {
  // The byte layer keeps its first failure; a muxer's own refusal is no
  // fault of the file.
  const int io = oc_ && oc_->pb && oc_->pb->error < 0 ? oc_->pb->error : 0;
  if (writeError_ == 0 && io < 0) writeError_ = ErrnoOfAvError(io);
  return r;
}

int SegmentMuxer::Start() {
  int r = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) {
    writeError_ = ErrnoOfAvError(r);
    return r;
  }
  r = NoteIo(avformat_write_header(oc_.get(), nullptr));
  return r < 0 ? r : 0;
}

int SegmentMuxer::Write(AVPacket* pkt, int streamIndex, AVRational tb) {
  pkt->stream_index = streamIndex;
  av_packet_rescale_ts(pkt, tb, oc_->streams[streamIndex]->time_base);
  pkt->pos = -1;
  return NoteIo(av_interleaved_write_frame(oc_.get(), pkt));
}

int SegmentMuxer::Finish() {
  const int r = NoteIo(av_write_trailer(oc_.get()));
  const int c = avio_closep(&oc_->pb);
  if (writeError_ == 0 && c < 0) writeError_ = ErrnoOfAvError(c);
  return r < 0 ? r : c;
}

}  // namespace tess
