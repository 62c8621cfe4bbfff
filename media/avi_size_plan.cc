#include "media/avi_size_plan.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/dv_riff_writer.h"
#include "media/media_probe.h"

namespace tess {
namespace {

// libavformat's AVI muxer starts an AVIX RIFF past 1 GiB (AVI_MAX_RIFF_SIZE).
constexpr int64_t kMuxerRiffLimit = int64_t(1) << 30;
// The frames whose packets give the audio rates.
constexpr int kSampleFrames = 50;

// A seekable file in memory, so the muxer writes the header it writes to disk.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

int MemoryWrite(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<MemoryFile*>(opaque);
  if (size <= 0) return 0;
  if (f->bytes.size() < f->pos + size_t(size)) f->bytes.resize(f->pos + size_t(size));
  std::copy(buf, buf + size, f->bytes.begin() + long(f->pos));
  f->pos += size_t(size);
  return size;
}

int64_t MemorySeek(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(opaque);
  const int64_t end = int64_t(f->bytes.size());
  if (whence == AVSEEK_SIZE) return end;
  const int64_t base = (whence & 3) == SEEK_CUR ? int64_t(f->pos) : (whence & 3) == SEEK_END ? end : 0;
  if (base + offset < 0) return AVERROR(EINVAL);
  f->pos = size_t(base + offset);
  return int64_t(f->pos);
}

// The header libavformat's AVI muxer writes for these streams, up to and
// with the first 'movi' list's header; -1 when it refuses them.
int64_t MuxerHeaderBytes(const AVFormatContext* in, int video, const std::vector<int>& audio, AVRational fps) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "avi", nullptr) < 0 || !oc) return -1;
  MemoryFile file;
  constexpr int kBuffer = 65536;
  auto* buf = static_cast<uint8_t*>(av_malloc(kBuffer));
  AVIOContext* pb = buf ? avio_alloc_context(buf, kBuffer, 1, &file, nullptr, MemoryWrite, MemorySeek) : nullptr;
  if (!pb) av_free(buf);
  int64_t bytes = -1;
  bool ok = pb != nullptr;
  for (size_t i = 0; ok && i <= audio.size(); ++i) {
    const AVCodecParameters* par = in->streams[i == 0 ? video : audio[i - 1]]->codecpar;
    AVStream* st = avformat_new_stream(oc, nullptr);
    ok = st && avcodec_parameters_copy(st->codecpar, par) >= 0;
    if (!ok) break;
    if (i == 0) {
      if (par->codec_id == AV_CODEC_ID_DVVIDEO) st->codecpar->codec_tag = MKTAG('d', 'v', 's', 'd');
      st->time_base = av_inv_q(fps);
      st->avg_frame_rate = st->r_frame_rate = fps;
    } else {
      st->codecpar->codec_tag = 0;
      st->time_base = AVRational{1, par->sample_rate};
    }
  }
  if (ok) {
    oc->pb = pb;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_write_header(oc, nullptr) >= 0) {
      avio_flush(pb);
      bytes = int64_t(file.bytes.size());
    }
    oc->pb = nullptr;
  }
  if (pb) {
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
  avformat_free_context(oc);
  return bytes;
}

}  // namespace

std::optional<ExactSizePlan> ReadExactSizePlan(const std::string& path, bool type1Output, int maxAudio) {
  int err = 0;
  InputPtr in = OpenMediaInput(path, &err);
  if (!in) return std::nullopt;
  int video = -1;
  std::vector<int> audio;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && video < 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      video = int(i);
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->ch_layout.nb_channels > 0 && p->sample_rate > 0 &&
        int(audio.size()) < maxAudio && !type1Output)
      audio.push_back(int(i));
  }
  if (video < 0) return std::nullopt;
  const AVStream* v = in->streams[video];
  const AVRational fps = v->r_frame_rate.num > 0 && v->r_frame_rate.den > 0 ? v->r_frame_rate : av_inv_q(v->time_base);
  if (fps.num <= 0 || fps.den <= 0) return std::nullopt;

  ExactSizePlan plan;
  if (std::string(in->iformat->name) == "avi") plan.frames = CountAviFrames(in.get(), video).frames;
  std::vector<int64_t> bytes(audio.size(), 0), packets(audio.size(), 0);
  int64_t frames = 0;
  std::map<int, int> videoSizes;  // a damaged chunk's size is not the frames' size
  PacketPtr pkt = NewPacket();
  while (frames < kSampleFrames && av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == video && pkt->size > 0) {
      ++frames;
      ++videoSizes[pkt->size];
    }
    const auto a = std::find(audio.begin(), audio.end(), pkt->stream_index);
    if (a != audio.end() && pkt->size > 0) {
      bytes[size_t(a - audio.begin())] += pkt->size;
      ++packets[size_t(a - audio.begin())];
    }
    av_packet_unref(pkt.get());
  }
  if (frames == 0) return std::nullopt;
  plan.chunks.videoBytes =
      std::max_element(videoSizes.begin(), videoSizes.end(), [](auto& a, auto& b) { return a.second < b.second; })
          ->first;
  for (size_t s = 0; s < audio.size(); ++s)
    plan.chunks.audio.push_back({double(bytes[s]) / double(frames), double(packets[s]) / double(frames)});

  if (type1Output) {
    plan.layout = CType1AviWriter::Layout();
    return plan;
  }
  plan.layout.headerBytes = MuxerHeaderBytes(in.get(), video, audio, fps);
  if (plan.layout.headerBytes < 0) return std::nullopt;
  plan.layout.streams = int(audio.size()) + 1;
  plan.layout.riffLimit = kMuxerRiffLimit;
  plan.layout.riffs = AviLayout::Riffs::CloseAfterLimit;
  return plan;
}

}  // namespace tess
