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
constexpr int64_t kSamplePackets = 20000;
// The header measured in memory is written again for each segment, with
// streams set up by the render; a few bytes may differ.
constexpr int64_t kMuxerHeaderMargin = 256;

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

// What an audio stream's packets hold over the time they cover.
struct AudioSample {
  int64_t bytes = 0;
  int64_t packets = 0;
  double from = -1, to = -1;  // seconds
  double Span() const { return to > from ? to - from : 0.0; }
};

// The bytes a second of stream st takes: exact for PCM, else as sampled.
double AudioBytesPerSecond(const AVStream* st, const AudioSample& a) {
  const AVCodecParameters* p = st->codecpar;
  const int bits = av_get_bits_per_sample(p->codec_id);
  if (p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT && bits > 0 && bits % 8 == 0) {
    const int64_t bytesPerSample = bits / 8;
    return double(int64_t(p->sample_rate) * p->ch_layout.nb_channels * bytesPerSample);
  }
  if (a.Span() > 0) return double(a.bytes) / a.Span();
  return p->bit_rate > 0 ? double(p->bit_rate) / 8 : 0.0;
}

// The video chunk of the source's first frames (the size most of them
// have: a damaged chunk's is another), and the audio that goes with a
// frame, from the packets of the first seconds.
bool SampleChunks(AVFormatContext* in, int video, const std::vector<int>& audio, double fps, FrameChunks& out) {
  std::vector<AudioSample> samples(audio.size());
  std::map<int, int> videoSizes;
  int64_t frames = 0, packets = 0;
  const double want = kSampleFrames / fps;
  const auto enough = [&] {
    return frames >= kSampleFrames &&
           std::all_of(samples.begin(), samples.end(), [&](const AudioSample& a) { return a.Span() >= want; });
  };
  PacketPtr pkt = NewPacket();
  while (!enough() && packets < kSamplePackets && av_read_frame(in, pkt.get()) >= 0) {
    ++packets;
    const auto a = std::find(audio.begin(), audio.end(), pkt->stream_index);
    if (pkt->stream_index == video && pkt->size > 0) {
      ++frames;
      ++videoSizes[pkt->size];
    } else if (a != audio.end() && pkt->size > 0 && pkt->pts != AV_NOPTS_VALUE) {
      AudioSample& s = samples[size_t(a - audio.begin())];
      const AVRational tb = in->streams[pkt->stream_index]->time_base;
      const double at = double(pkt->pts) * av_q2d(tb);
      if (s.from < 0 || at < s.from) s.from = at;
      s.to = std::max(s.to, at + double(pkt->duration) * av_q2d(tb));
      s.bytes += pkt->size;
      ++s.packets;
    }
    av_packet_unref(pkt.get());
  }
  if (frames == 0) return false;
  out.videoBytes = std::max_element(videoSizes.begin(), videoSizes.end(), [](auto& a, auto& b) {
                     return a.second < b.second;
                   })->first;
  for (size_t s = 0; s < audio.size(); ++s) {
    const AudioSample& a = samples[s];
    const double chunksPerSecond = a.Span() > 0 ? double(a.packets) / a.Span() : fps;
    out.audio.push_back({AudioBytesPerSecond(in->streams[audio[s]], a) / fps, chunksPerSecond / fps});
  }
  return true;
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
  // Without a whole index the analysis has counted the frames already.
  if (std::string(in->iformat->name) == "avi") plan.frames = IndexedAviFrames(in.get(), video);
  if (!SampleChunks(in.get(), video, audio, av_q2d(fps), plan.chunks)) return std::nullopt;
  // The index counts the chunks of the whole stream, where the first
  // seconds may be chunked otherwise: the larger count stands.
  for (size_t s = 0; s < audio.size() && plan.frames > 0; ++s) {
    const int entries = avformat_index_get_entries_count(in->streams[audio[s]]);
    double& perFrame = plan.chunks.audio[s].chunksPerFrame;
    perFrame = std::max(perFrame, double(entries) / double(plan.frames));
  }

  if (type1Output) {
    plan.layout = CType1AviWriter::Layout();
    return plan;
  }
  plan.layout.headerBytes = MuxerHeaderBytes(in.get(), video, audio, fps);
  if (plan.layout.headerBytes < 0) return std::nullopt;
  plan.headerMargin = kMuxerHeaderMargin;
  plan.layout.streams = int(audio.size()) + 1;
  plan.layout.riffLimit = kMuxerRiffLimit;
  plan.layout.riffs = AviLayout::Riffs::CloseAfterLimit;
  return plan;
}

}  // namespace tess
