/*
 * Works out how far before a segment's start its Opus or Vorbis packets must be copied, and
 * adjusts stamps, pre-skip and end trimming to match. Choose, Note for each packet and Done fill
 * the per-stream lists of packet starts; the const queries search them afterwards. Begin then
 * writes the pre-skip into the output parameters, and Ready expects that same count back as
 * padding.
 */
#include "media/container_audio.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace tess {
namespace {

constexpr int kOpusRate = 48000;
constexpr int64_t kDefaultPreroll = 3840;  // 80 ms, as RFC 7845 asks
constexpr size_t kOpusHeadSize = 19;

}  // namespace

void AudioPreroll::Choose(const AVFormatContext* ctx) {
  tracks_.clear();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecID codec = st->codecpar->codec_id;
    if (codec != AV_CODEC_ID_OPUS && codec != AV_CODEC_ID_VORBIS) continue;
    Track t;
    t.stream = int(i);
    t.opus = codec == AV_CODEC_ID_OPUS;
    const int64_t samples = st->codecpar->seek_preroll > 0 ? st->codecpar->seek_preroll : kDefaultPreroll;
    // The reach is twice the pre-roll: 3840 samples become 7680, which is 160 ticks in a 1/1000
    // time base. Only the Opus branch of FirstStart uses it.
    t.preroll = av_rescale_q(2 * samples, AVRational{1, kOpusRate}, st->time_base);
    tracks_.push_back(std::move(t));
  }
}

const AudioPreroll::Track* AudioPreroll::Find(int stream) const {
  for (const Track& t : tracks_)
    if (t.stream == stream) return &t;
  return nullptr;
}

bool AudioPreroll::Wants(int stream) const { return Find(stream) != nullptr; }

bool AudioPreroll::IsOpus(int stream) const {
  const Track* t = Find(stream);
  return t && t->opus;
}

void AudioPreroll::Note(const AVPacket* pkt) {
  const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (t == AV_NOPTS_VALUE) return;
  for (Track& track : tracks_)
    if (track.stream == pkt->stream_index) track.starts.push_back(t);
}

void AudioPreroll::Done() {
  // FirstStart searches by bisection, so the starts must be in ascending order.
  for (Track& t : tracks_) std::sort(t.starts.begin(), t.starts.end());
}

int64_t AudioPreroll::FirstStart(int stream, int64_t t0) const {
  const Track* t = Find(stream);
  if (!t || t->starts.empty()) return t0;
  const std::vector<int64_t>& starts = t->starts;
  if (!t->opus) {
    // With starts 0, 20, 40 and t0 at 30, this finds 40 and the packet at 20 is taken.
    auto first = std::lower_bound(starts.begin(), starts.end(), t0);
    return first == starts.begin() ? t0 : *(first - 1);
  }
  // The last packet that starts a pre-roll or more before t0.
  auto it = std::upper_bound(starts.begin(), starts.end(), t0 - t->preroll);
  if (it == starts.begin()) return std::min(starts.front(), t0);
  return std::min(*(it - 1), t0);
}

int64_t AudioPreroll::Begin(int stream, int64_t t0, AVRational tb, AVCodecParameters* out) const {
  const int64_t from = FirstStart(stream, t0);
  // From 840 to a t0 of 1000 in milliseconds gives a pre-skip of 7680 samples. If it cannot be
  // written, the segment takes no earlier packets, as nothing would drop their sound.
  if (IsOpus(stream) && !SetOpusPreskip(out, av_rescale_q(t0 - from, tb, AVRational{1, kOpusRate}))) return t0;
  return from;
}

int AudioPreroll::Ready(AVPacket* pkt, int64_t t0, int64_t t1, AVRational tb, int padding, bool inside,
                        int64_t* shift) const {
  *shift = t0;
  const Track* track = Find(pkt->stream_index);
  if (!track) return 0;
  const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (!track->opus) {
    if (inside && t < t0) pkt->pts = pkt->dts = t0;  // the warm-up packet, whose sound no decoder gives
    return 0;
  }
  // Taking the padding off the shift keeps early packets from going negative: with t0 1000 and 160
  // ms of padding, a packet at 840 lands at 0.
  const bool end = t1 != std::numeric_limits<int64_t>::max();
  if (int r = DiscardAtEnd(pkt, end ? SamplesPast(pkt, t1, tb, kOpusRate) : 0); r < 0) return r;
  *shift -= av_rescale_q(padding, AVRational{1, kOpusRate}, tb);
  return 0;
}

bool SetOpusPreskip(AVCodecParameters* par, int64_t samples) {
  if (!par->extradata || size_t(par->extradata_size) < kOpusHeadSize || AV_RL64(par->extradata) != AV_RL64("OpusHead"))
    return false;
  if (samples < 0 || samples > 65535) return false;
  // The field is 16 bits, little-endian, hence the limit of 65535 above.
  AV_WL16(par->extradata + 10, unsigned(samples));
  par->initial_padding = int(samples);
  return true;
}

int64_t SamplesPast(const AVPacket* pkt, int64_t end, AVRational tb, int sampleRate) {
  const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (t == AV_NOPTS_VALUE || pkt->duration <= 0 || t + pkt->duration <= end) return 0;
  // A packet at 990 lasting 20 ms, with the end at 1000, gives 480 samples at 48 kHz.
  return av_rescale_q(t + pkt->duration - end, tb, AVRational{1, sampleRate});
}

int DiscardAtEnd(AVPacket* pkt, int64_t samples) {
  if (samples <= 0) return 0;
  uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
  if (!side) return AVERROR(ENOMEM);
  // The first count, samples to skip at the start, stays zero; the second trims the end.
  AV_WL32(side, 0);
  AV_WL32(side + 4, uint32_t(std::min<int64_t>(samples, UINT32_MAX)));
  side[8] = side[9] = 0;
  return 0;
}

}  // namespace tess
