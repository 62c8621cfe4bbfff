/*
 * Writes one output file through libavformat, then patches stream start times into its finished
 * header. The calls run in order: Open makes the context, AddStream fills it, Start creates the
 * file, Write sends packets and Finish closes the file. Each I/O step records the errno of the
 * first file failure in writeError_, separately from the FFmpeg code it returns.
 */
#include "media/smart_muxer.h"

#include <cerrno>
#include <cmath>
#include <vector>

#include "media/dv_avi.h"
#include "media/render_errors.h"
#include "platform/file.h"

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
  // Later failures are often only consequences, so the first errno stays.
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
  // avformat_write_header may return a positive value on success, which is folded to 0. It may
  // also replace the streams' time bases, so Write and SetStreamStart read them from the stream.
  return r < 0 ? r : 0;
}

int SegmentMuxer::Write(AVPacket* pkt, int streamIndex, AVRational tb) {
  pkt->stream_index = streamIndex;
  av_packet_rescale_ts(pkt, tb, oc_->streams[streamIndex]->time_base);
  pkt->pos = -1;
  // The muxer takes over the packet's reference, even on failure, and leaves pkt blank.
  return NoteIo(av_interleaved_write_frame(oc_.get(), pkt));
}

void SegmentMuxer::SetStreamStart(int streamIndex, double seconds) {
  // The negated comparison also turns away NaN.
  if (streamIndex < 0 || unsigned(streamIndex) >= oc_->nb_streams || !(seconds > 0)) return;
  // With a unit of 0.024 s, a delay of 0.1 s is 4.17 units and is stored as 4; less than half a
  // unit stores nothing.
  const double units = std::round(seconds / av_q2d(oc_->streams[streamIndex]->time_base));
  if (units >= 1 && units <= double(UINT32_MAX)) starts_[streamIndex] = uint32_t(units);
}

int SegmentMuxer::Finish() {
  const int r = NoteIo(av_write_trailer(oc_.get()));
  // Closed even when the trailer failed. WriteStarts opens the file again by its path, so it must
  // come after this.
  const int c = avio_closep(&oc_->pb);
  if (writeError_ == 0 && c < 0) writeError_ = ErrnoOfAvError(c);
  if (r < 0 || c < 0) return r < 0 ? r : c;
  return WriteStarts();
}

// The header is rewritten in place: the AVI muxer never writes a start.
int SegmentMuxer::WriteStarts() {
  if (starts_.empty()) return 0;
  File f = File::OpenReadWrite(path_);
  std::vector<uint8_t> head(65536);
  const int64_t got = f.IsOpen() ? f.ReadAt(head.data(), head.size(), 0) : -1;
  // A failed open or read skips the loop, and the file's status below carries the error.
  for (auto it = starts_.begin(); got >= 0 && it != starts_.end(); ++it) {
    const int64_t at = FindStreamStartField(head.data(), size_t(got), it->first);
    if (at < 0) return AVERROR_INVALIDDATA;
    const uint32_t u = it->second;
    // RIFF numbers are little-endian: 300 is written as 2C 01 00 00.
    const uint8_t le[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    if (!f.WriteAt(le, sizeof le, at).ok()) break;
  }
  Status s = f.status();
  if (f.IsOpen()) {
    Status closed = f.Close();
    if (s.ok()) s = closed;
  }
  if (s.ok()) return 0;
  const int err = s.err() != 0 ? s.err() : EIO;
  if (writeError_ == 0) writeError_ = err;
  return AVERROR(err);
}

int64_t FindStreamStartField(const uint8_t* data, size_t size, int streamIndex) {
  const std::optional<AviHeaderInfo> h = ParseAviHeaders(data, size);
  if (!h || streamIndex < 0 || size_t(streamIndex) >= h->streams.size()) return -1;
  // The strh fields before dwStart take 28 bytes.
  return int64_t(h->streams[size_t(streamIndex)].headerAt) + 28;  // dwStart
}

}  // namespace tess
