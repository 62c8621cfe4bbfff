#include "media/media_probe.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "job/frontend.h"
#include "media/av_common.h"
#include "media/dv_avi.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace tess {
namespace {

constexpr uint32_t FourCc(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

// The place of the movi list's first chunk, -1 when the file has none.
int64_t MoviStart(AVIOContext* pb, int64_t end) {
  if (avio_seek(pb, 0, SEEK_SET) < 0 || avio_rl32(pb) != FourCc("RIFF")) return -1;
  for (int64_t p = 12; p + 12 <= end;) {
    if (avio_seek(pb, p, SEEK_SET) < 0) return -1;
    const uint32_t tag = avio_rl32(pb), size = avio_rl32(pb), list = avio_rl32(pb);
    if (tag == FourCc("LIST") && list == FourCc("movi")) return p + 12;
    p += 8 + int64_t(size) + (size & 1);
  }
  return -1;
}

struct ByteRange {
  int64_t from, to;
};

// The movi lists of the file's RIFF chunks (an OpenDML file has one more
// per AVIX), each cut to the file's end.
std::vector<ByteRange> MoviLists(AVIOContext* pb, int64_t end) {
  std::vector<ByteRange> lists;
  int steps = 0;  // a damaged size may make the walk crawl through the data
  for (int64_t riff = 0; riff + 12 <= end && steps < 4096;) {
    if (avio_seek(pb, riff, SEEK_SET) < 0 || avio_rl32(pb) != FourCc("RIFF")) break;
    const uint32_t riffSize = avio_rl32(pb);
    const int64_t riffEnd = std::min(end, riff + 8 + int64_t(riffSize));
    for (int64_t p = riff + 12; p + 12 <= riffEnd && ++steps < 4096;) {
      if (avio_seek(pb, p, SEEK_SET) < 0) return lists;
      const uint32_t tag = avio_rl32(pb), size = avio_rl32(pb), list = avio_rl32(pb);
      const int64_t next = p + 8 + int64_t(size) + (size & 1);
      if (tag == FourCc("LIST") && list == FourCc("movi")) lists.push_back({p + 12, std::min(next, end)});
      p = next;
    }
    riff += 8 + int64_t(riffSize) + (riffSize & 1);
  }
  return lists;
}

struct LeadingChunk {
  int64_t pos;
  int size;
  int64_t timestamp;
};

// The video chunks of stream vi from the movi list's start up to the
// index's first entry, each numbered as the demuxer numbers them; empty
// when the chunks do not lead exactly to that entry.
std::vector<LeadingChunk> ChunksBefore(AVIOContext* pb, int64_t movi, int64_t end, int vi, const AVIndexEntry& first) {
  std::vector<LeadingChunk> chunks;
  int64_t p = movi, timestamp = 0;
  // Each chunk header is 8 bytes; a bound on other streams' chunks too.
  for (int64_t steps = 0; p < first.pos && p + 8 <= end && steps < 64 * (first.timestamp + 16); ++steps) {
    if (avio_seek(pb, p, SEEK_SET) < 0) return {};
    const uint32_t tag = avio_rl32(pb), size = avio_rl32(pb);
    if (tag == FourCc("LIST")) {  // a 'rec ' group: its chunks follow
      p += 12;
      continue;
    }
    const int number = (int(tag & 0xff) - '0') * 10 + (int(tag >> 8 & 0xff) - '0');
    const char kind[2] = {char(tag >> 16 & 0xff), char(tag >> 24 & 0xff)};
    if (number == vi && kind[0] == 'd' && (kind[1] == 'c' || kind[1] == 'b')) {
      // The sizes the demuxer's index takes.
      if (size > 0 && size <= 0x3fffffff) chunks.push_back({p, int(size), timestamp});
      ++timestamp;
    }
    p += 8 + int64_t(size) + (size & 1);
  }
  if (p != first.pos || timestamp != first.timestamp) return {};
  return chunks;
}

// The demuxer leaves an idx1 entry whose size is zero or past 1 GiB out of
// its index. Left out before the first entry, the frames there look like
// an encoder's leading empty chunks and no seek reaches them: they are
// read from the movi list's chunk headers and given back to the index.
void IndexLeadingFrames(AVFormatContext* ctx) {
  AVIOContext* pb = ctx->pb;
  if (!pb || std::string(ctx->iformat->name) != "avi") return;
  const int64_t end = avio_size(pb), back = avio_tell(pb);
  int64_t movi = -2;
  for (unsigned i = 0; i < ctx->nb_streams && i < 100; ++i) {
    AVStream* st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || avformat_index_get_entries_count(st) == 0) continue;
    const AVIndexEntry first = *avformat_index_get_entry(st, 0);
    if (first.timestamp <= 0 || first.pos <= 0 || end <= 0 || first.pos > end) continue;
    if (movi == -2) movi = MoviStart(pb, end);
    if (movi < 0) break;
    const AVCodecDescriptor* codec = avcodec_descriptor_get(st->codecpar->codec_id);
    const bool intra = codec && (codec->props & AV_CODEC_PROP_INTRA_ONLY);
    bool key = true;  // a stream starts with a picture of its own
    for (const LeadingChunk& c : ChunksBefore(pb, movi, end, int(i), first)) {
      av_add_index_entry(st, c.pos, c.timestamp, c.size, 0, key || intra ? AVINDEX_KEYFRAME : 0);
      key = false;
    }
  }
  if (movi != -2) avio_seek(pb, back, SEEK_SET);
}

}  // namespace

InputPtr OpenMediaInput(const std::string& path, int* err, bool findStreamInfo) {
  AVFormatContext* raw = nullptr;
  int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (r < 0) {
    if (err) *err = r;
    return nullptr;
  }
  InputPtr ctx(raw);
  IndexLeadingFrames(ctx.get());
  if (findStreamInfo) {
    r = avformat_find_stream_info(ctx.get(), nullptr);
    if (r < 0) {
      if (err) *err = r;
      return nullptr;
    }
  }
  if (err) *err = 0;
  return ctx;
}

std::string AvErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// A video subtype is read as four characters, lowest byte first: 0x64737664 gives "dvsd" and so
// "DVSD". Other types give the number in decimal, so 1 becomes "1". Upper case lets callers
// compare against a single spelling.
std::string MediaSubtypeCode(const MediaType& mt) {
  std::string code;
  if (mt.majortype == MajorType::Video) {
    for (int i = 0; i < 4; ++i) code += static_cast<char>((mt.subtype >> (8 * i)) & 0xff);
  } else {
    code = std::to_string(mt.subtype);
  }
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7f may have.
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

namespace {

constexpr const char* kUnsupported =
    "ERROR:\n\nSource file contains an unsupported media type.\nVideo File Smart Split option can not be used";
constexpr const char* kNoStreams =
    "ERROR:\n\nUnable to retrieve output streams from source file.\nVideo File Smart Split option can not be used";
constexpr const char* kNoVideo =
    "ERROR:\n\nNo video stream exists or source file contains an unsupported media type.\nVideo File Smart Split "
    "option can not be used";
constexpr const char* kDamagedAvi =
    "ERROR:\n\nThe source file's AVI header is damaged: its DV frames can not be told from the chunks around "
    "them.\nVideo File Smart Split option can not be used";
constexpr const char* kNoDuration =
    "ERROR:\n\nUnable to obtain a valid MediaDuration from the source file.\nVideo File Smart Split option can not be "
    "used";

// Prefers the stream's own length and falls back to the container's, which is in AV_TIME_BASE
// units. 900,000 ticks of 1/90000 second give 10 seconds. Zero means neither is known, and
// GetCompressionData counts that as an error.
double StreamSeconds(const AVFormatContext* ctx, const AVStream* st) {
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
    return double(st->duration) * av_q2d(st->time_base);
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) return double(ctx->duration) / AV_TIME_BASE;
  return 0.0;
}

double StreamFps(const AVStream* st) {
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
}

// The frames the header names. A Type-1 DV stream has no length of its
// own: the file's length in seconds gives it.
int64_t HeaderFrames(const AVFormatContext* ctx, const AVStream* st) {
  if (st->nb_frames > 0) return st->nb_frames;
  return std::llround(StreamSeconds(ctx, st) * StreamFps(st));
}

// Depths without a case of their own are treated as 24-bit.
uint32_t RgbSubtype(int bits) {
  switch (bits) {
    case 8: return kSubtypeRGB8;
    case 16: return kSubtypeRGB555;
    case 32: return kSubtypeRGB32;
    default: return kSubtypeRGB24;
  }
}

// The stream's code; a stream the demuxer made from inside another (the
// DV frames of a Type-1 DV-AVI) has none, and gets its format's usual one.
uint32_t StreamTag(const AVCodecParameters* p, const AVCodecTag* table) {
  if (p->codec_tag != 0) return p->codec_tag;
  // av_codec_get_tag expects a list of tables ended by null, and gives 0 when none of them knows
  // the codec.
  const AVCodecTag* const tables[] = {table, nullptr};
  return av_codec_get_tag(tables, p->codec_id);
}

// The platform's record of a video stream.
bool DescribeVideo(const AVStream* st, double frameRate, MediaType& mt) {
  const AVCodecParameters* p = st->codecpar;
  // Larger pictures than any AVI holds come from a damaged header.
  constexpr int kMaxSide = 16384;
  if (p->width <= 0 || p->height <= 0 || p->width > kMaxSide || p->height > kMaxSide) return false;
  mt = MediaType{};
  mt.majortype = MajorType::Video;
  mt.streamIndex = st->index;
  // Raw video with another tag keeps that tag as its subtype and is not treated as RGB.
  const bool raw = p->codec_id == AV_CODEC_ID_RAWVIDEO && (p->codec_tag == 0 || p->codec_tag == 3);
  int bits = p->bits_per_coded_sample;
  if (bits <= 0 || bits > 64) bits = 24;
  mt.subtype = raw ? RgbSubtype(bits) : StreamTag(p, avformat_get_riff_video_tags());
  mt.formattype = FormatType::VideoInfo;
  const uint32_t extra = p->extradata_size > 0 ? uint32_t(p->extradata_size) : 0;
  // The extradata is counted on top of the fixed 88, so the size check in GetCompressionData holds
  // for each record made here.
  mt.cbFormat = 88 + extra;
  VideoInfoHeader& v = mt.vih;
  // A rate that is unknown or too large for the 32-bit field is stored as 0.
  v.dwBitRate = p->bit_rate > 0 && p->bit_rate < INT64_C(0xffffffff) ? uint32_t(p->bit_rate) : 0;
  // The frame time is in 100-ns units: 25 frames per second give 400,000, and 30000/1001 gives
  // 333,667 after rounding.
  v.AvgTimePerFrame = frameRate > 0 ? int64_t(std::llround(1e7 / frameRate)) : 0;
  v.biWidth = p->width;
  v.biHeight = p->height;
  v.biBitCount =
      uint16_t(raw || p->bits_per_coded_sample <= 0 || p->bits_per_coded_sample > 64 ? bits : p->bits_per_coded_sample);
  v.biCompression = raw ? p->codec_tag : mt.subtype;
  // Rows are padded to a multiple of four bytes: 718 pixels of 24 bits are 2154 bytes and take
  // 2156. The 64-bit arithmetic, the side limit and the 64-bit depth limit keep the largest result
  // at 2^31, which fits the field.
  v.biSizeImage = uint32_t(((int64_t(v.biBitCount) * v.biWidth + 31) / 32) * 4 * v.biHeight);
  v.biSize = 40 + extra;
  mt.bFixedSizeSamples = raw;
  mt.bTemporalCompression = !raw;
  mt.lSampleSize = raw ? v.biSizeImage : 0;
  return true;
}

// Has no failure result: a missing sample rate or bit rate becomes 0 and the stream still counts
// as audio.
void DescribeAudio(const AVStream* st, MediaType& mt) {
  const AVCodecParameters* p = st->codecpar;
  mt = MediaType{};
  mt.majortype = MajorType::Audio;
  mt.streamIndex = st->index;
  mt.subtype = StreamTag(p, avformat_get_riff_audio_tags());
  mt.formattype = FormatType::WaveFormatEx;
  WaveFormatEx& w = mt.wfx;
  w.wFormatTag = uint16_t(mt.subtype);
  w.nChannels = uint16_t(p->ch_layout.nb_channels);
  w.nSamplesPerSec = p->sample_rate > 0 ? uint32_t(p->sample_rate) : 0;
  w.nAvgBytesPerSec = p->bit_rate > 0 ? uint32_t(p->bit_rate / 8) : 0;
  w.nBlockAlign = uint16_t(p->block_align);
  w.wBitsPerSample = uint16_t(p->bits_per_coded_sample);
  // The field has 16 bits, so extradata of 0xffff bytes or more is recorded as 0 and not as a
  // truncated size.
  w.cbSize = uint16_t(p->extradata_size > 0 && p->extradata_size < 0xffff ? p->extradata_size : 0);
  mt.cbFormat = 18 + w.cbSize;
  const bool pcm = mt.subtype == kWaveFormatPcm;
  mt.bFixedSizeSamples = pcm;
  // Only PCM has samples of one fixed size, the block of all channels; other formats get 0.
  mt.lSampleSize = pcm ? w.nBlockAlign : 0;
}

// Only shows the message; the caller writes the log line and returns false.
void Fail(JobRecord& job, const char* message) { job.ui->MessageBox(message, Buttons::Ok, Icon::Error); }

// An AVI index lists every chunk, empty ones too: frames are numbered by
// the chunks that hold data, as a decoder counts them.
void SlotsFromIndex(const AVStream* st, AviFrameCount& c) {
  const int n = avformat_index_get_entries_count(st);
  int64_t count = 0;
  for (int i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(st), i);
    if (!e) break;
    c.slots.push_back({e->timestamp, count});
    if (e->size > 0) ++count;
  }
  c.frames = c.slots.empty() ? -1 : count;
}

// The demuxer leaves empty chunks (an encoder's delay at the start) out of
// its index, yet counts them in the time stamps: an index that reaches the
// header's last frame is whole even when it lists fewer entries.
bool IndexHoldsAll(AVFormatContext* ctx, const AVStream* st, const AviFrameCount& c) {
  const int64_t n = int64_t(c.slots.size());
  if (n == 0) return false;
  const int64_t header = HeaderFrames(ctx, st);
  if (header != n && header != c.frames && header != c.slots.back().timestamp + 1) return false;
  const int64_t end = ctx->pb ? avio_size(ctx->pb) : -1;
  if (end <= 0) return true;
  // An entry's size is kept in 30 signed bits: one of 512 MiB or more
  // reads negative and cannot be checked against the file (no frame is
  // that large).
  for (int64_t i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(st), int(i));
    if (!e || e->pos < 0 || e->size < 0 || e->pos > end - e->size) return false;
  }
  return true;
}

// The reader back at the stream's start.
void Rewind(AVFormatContext* ctx, int vi) {
  const AVStream* st = ctx->streams[vi];
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  if (av_seek_frame(ctx, vi, start, AVSEEK_FLAG_BACKWARD) < 0)
    avformat_seek_file(ctx, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
}

// Whether the chunks read between two index entries hold a frame: the
// demuxer leaves an idx1 entry whose size is zero or past 1 GiB out of its
// index, as it does an empty chunk, yet reads the chunk the file holds.
bool GapHoldsFrame(AVFormatContext* ctx, int vi, int64_t from, int64_t to) {
  if (av_seek_frame(ctx, vi, from, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) return true;
  PacketPtr pkt = NewPacket();
  // A bound on the chunks of other streams too, should the stamps run wild.
  for (int64_t reads = 0; reads < 8 * (to - from) + 64 && av_read_frame(ctx, pkt.get()) >= 0; ++reads) {
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    const bool video = pkt->stream_index == vi, data = pkt->size > 0;
    av_packet_unref(pkt.get());
    if (!video || ts == AV_NOPTS_VALUE || ts <= from) continue;
    if (ts >= to) return false;
    if (data) return true;
  }
  return false;
}

// Whether every gap in the index's time stamps is empty chunks. Many gaps
// are read faster in one pass of the whole stream.
bool GapsAreEmpty(AVFormatContext* ctx, int vi, const AviFrameCount& c) {
  constexpr int kMaxGaps = 16;
  int gaps = 0;
  bool empty = true;
  for (size_t i = 1; i < c.slots.size() && empty; ++i) {
    if (c.slots[i].timestamp <= c.slots[i - 1].timestamp + 1) continue;
    empty = ++gaps <= kMaxGaps && !GapHoldsFrame(ctx, vi, c.slots[i - 1].timestamp, c.slots[i].timestamp);
  }
  if (gaps > 0) Rewind(ctx, vi);
  return empty;
}

// Without idx1's tag the demuxer reads its entries after the movi list as
// chunks: 16 bytes of index each, no frame. Chunks past the movi lists are
// frames only when the lists hold fewer than the header names (a list's
// size is damaged).
void SlotsFromPackets(AVFormatContext* ctx, int vi, AviFrameCount& c) {
  c = AviFrameCount{};
  c.scanned = true;
  c.frames = 0;
  struct Chunk {
    int64_t timestamp, pos;
    bool data;
  };
  std::vector<Chunk> chunks;
  PacketPtr pkt = NewPacket();
  while (av_read_frame(ctx, pkt.get()) >= 0) {
    if (pkt->stream_index == vi) {
      int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      if (ts == AV_NOPTS_VALUE) ts = chunks.empty() ? 0 : chunks.back().timestamp + 1;
      chunks.push_back({ts, pkt->pos, pkt->size > 0});
    }
    av_packet_unref(pkt.get());
  }
  const int64_t end = ctx->pb ? avio_size(ctx->pb) : -1;
  const std::vector<ByteRange> lists = end > 0 ? MoviLists(ctx->pb, end) : std::vector<ByteRange>{};
  const auto inside = [&](const Chunk& k) {
    return lists.empty() ||
           std::any_of(lists.begin(), lists.end(), [&](const ByteRange& r) { return k.pos >= r.from && k.pos < r.to; });
  };
  const int64_t framesInside =
      std::count_if(chunks.begin(), chunks.end(), [&](const Chunk& k) { return k.data && inside(k); });
  const bool listsHoldAll = framesInside >= HeaderFrames(ctx, ctx->streams[vi]);
  for (const Chunk& k : chunks) {
    if (listsHoldAll && !inside(k)) continue;
    c.slots.push_back({k.timestamp, c.frames});
    if (k.data) ++c.frames;
  }
  Rewind(ctx, vi);
}

// The seconds a header-named length is cut to, and the warning that says so.
void WarnShorterSource(JobRecord& job, MediaInfo& info, int64_t frames) {
  info.duration = double(frames) / info.frameRate;
  if (frames <= 0) return;  // the duration check says it
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", info.duration);
  job.ui->MessageBox(
      "WARNING:\n\nThe source file's index is missing or damaged, or the end of the file is cut "
      "off.\nThe source file really holds " +
          std::to_string(frames) + " video frames (" + seconds + " seconds): the smart split ends at its last frame.",
      Buttons::Ok, Icon::Warning);
}

// An ASF header's play length can reach past the last packet the demuxer
// reads (GStreamer's asfmux ends with packets FFmpeg cannot parse): the
// plan ends with the last picture really there, read from the keyframe
// before the header's end.
void PlanFromRealEnd(JobRecord& job, AVFormatContext* ctx, int vi, MediaInfo& info) {
  AVStream* st = ctx->streams[vi];
  if (st->time_base.num <= 0 || st->time_base.den <= 0) return;
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const int64_t headerEnd = start + av_rescale_q(int64_t(info.duration * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base);
  if (av_seek_frame(ctx, vi, headerEnd, AVSEEK_FLAG_BACKWARD) < 0 &&
      avformat_seek_file(ctx, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) < 0)
    return;
  int64_t last = AV_NOPTS_VALUE;
  PacketPtr pkt = NewPacket();
  while (av_read_frame(ctx, pkt.get()) >= 0) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pkt->stream_index == vi && ts != AV_NOPTS_VALUE && (last == AV_NOPTS_VALUE || ts > last)) last = ts;
    av_packet_unref(pkt.get());
  }
  if (av_seek_frame(ctx, vi, start, AVSEEK_FLAG_BACKWARD) < 0)
    avformat_seek_file(ctx, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
  if (last == AV_NOPTS_VALUE) return;
  const int64_t frames = std::llround(double(last - start) * av_q2d(st->time_base) * info.frameRate) + 1;
  const int64_t header = std::llround(info.duration * info.frameRate);
  if (frames >= header) return;
  MediaLog(job, "GetCompressionData:  WARNING: Header Frame Count", header);
  MediaLog(job, "GetCompressionData:  WARNING: Video Frames Read From The Stream", frames);
  WarnShorterSource(job, info, frames);
}

// A damaged stream header can give a duration short of the frames its
// index and length agree on: the plan would end before the last of them.
// The index's times are frame numbers when the time base is one frame.
void ReachIndexEnd(const AVStream* st, const AviFrameCount& c, int64_t header, MediaInfo& info) {
  if (c.slots.empty() || std::abs(av_q2d(st->time_base) * info.frameRate - 1) > 1e-3) return;
  const int64_t slots = std::min(c.slots.back().timestamp + 1, std::max(header, c.frames));
  const double reach = double(slots) / info.frameRate;
  if (reach > info.duration + 0.5 / info.frameRate) info.duration = reach;
}

// A header that names more or fewer frames than the stream holds would
// plan segments past the real end, or stop short of it: the plan follows
// the frames read.
void PlanFromRealFrames(JobRecord& job, AVFormatContext* ctx, int vi, MediaInfo& info) {
  if (vi < 0 || unsigned(vi) >= ctx->nb_streams || !(info.frameRate > 0)) return;
  if (std::string(ctx->iformat->name) == "asf") return PlanFromRealEnd(job, ctx, vi, info);
  if (std::string(ctx->iformat->name) != "avi") return;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (int(i) != vi) ctx->streams[i]->discard = AVDISCARD_ALL;
  auto table = std::make_shared<AviFrameCount>(CountAviFrames(ctx, vi));
  info.frameTable = table;
  const AviFrameCount& c = *table;
  const int64_t header = HeaderFrames(ctx, ctx->streams[vi]);
  if (!c.scanned || c.frames == header) {
    ReachIndexEnd(ctx->streams[vi], c, header, info);
    return;
  }
  MediaLog(job, "GetCompressionData:  WARNING: Header Frame Count", header);
  MediaLog(job, "GetCompressionData:  WARNING: Video Frames Read From The Stream", c.frames);
  WarnShorterSource(job, info, c.frames);
}

}  // namespace

AviFrameCount CountAviFrames(AVFormatContext* ctx, int vi) {
  AviFrameCount c;
  const AVStream* st = ctx->streams[vi];
  SlotsFromIndex(st, c);
  if (!IndexHoldsAll(ctx, st, c) || !GapsAreEmpty(ctx, vi, c)) SlotsFromPackets(ctx, vi, c);
  return c;
}

int64_t IndexedAviFrames(AVFormatContext* ctx, int vi) {
  AviFrameCount c;
  const AVStream* st = ctx->streams[vi];
  SlotsFromIndex(st, c);
  return IndexHoldsAll(ctx, st, c) && GapsAreEmpty(ctx, vi, c) ? c.frames : -1;
}

bool GetCompressionData(JobRecord& job, const std::string& path, SCompFmt0& video, MediaType& audio, MediaInfo& info,
                        bool* fatal, const DvAviSteps& dv) {
  if (fatal) *fatal = false;
  int err = 0;
  InputPtr ctx = OpenMediaInput(path, &err, false);
  if (!ctx) {
    Fail(job, kUnsupported);
    MediaLog(job, "GetCompressionData:  ERROR: Source file contains an unsupported media type [HRESULT]", err);
    return false;
  }
  err = avformat_find_stream_info(ctx.get(), nullptr);
  info.streamCount = int(ctx->nb_streams);
  MediaLog(job, "GetCompressionData:  Video+Audio Stream Count", err < 0 ? err : info.streamCount);
  if (err < 0) {
    Fail(job, kNoStreams);
    MediaLog(job, "GetCompressionData:  ERROR: Unable to retrieve output streams from source file [HRESULT]", err);
    return false;
  }

  bool videoFound = false, audioFound = false, error = false;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    const AVMediaType type = st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO) {
      videoFound = true;
      MediaLog(job, "GetCompressionData:  MEDIATYPE_Video - In Stream Number [zero ref]", i);
      const double fps = StreamFps(st);
      if (!DescribeVideo(st, fps, video.mt)) {
        error = true;
        MediaLog(job, "GetCompressionData:  ERROR: get_StreamMediaType - Video [HRESULT]", AVERROR_INVALIDDATA);
      }
      info.duration = StreamSeconds(ctx.get(), st);
      if (info.duration <= 0) {
        error = true;
        MediaLog(job, "GetCompressionData:  ERROR: get_StreamLength - Video [HRESULT]", AVERROR_INVALIDDATA);
      }
      if (fps > 0 && std::isfinite(fps)) {
        info.frameRate = fps;
      } else {
        info.frameRate = 0;
        MediaLog(job, "GetCompressionData:  WARNING: get_FrameRate - Video [HRESULT]", AVERROR_INVALIDDATA);
      }
    } else if (type == AVMEDIA_TYPE_AUDIO) {
      // The first audio stream is the one the render carries.
      if (audioFound) continue;
      audioFound = info.hasAudio = true;
      MediaLog(job, "GetCompressionData:  MEDIATYPE_Audio - In Stream Number [zero ref]", i);
      DescribeAudio(st, audio);
    }
  }

  if (!videoFound || error) {
    Fail(job, kNoVideo);
    MediaLog(job, std::string("GetCompressionData:  ") + kNoVideo);
    return false;
  }
  PlanFromRealFrames(job, ctx.get(), video.mt.streamIndex, info);
  if (!(info.duration > 0) && !std::isnan(info.duration)) {
    Fail(job, kNoDuration);
    MediaLog(job, "GetCompressionData:  Media Duration [seconds (truncated)]", int64_t(info.duration));
    MediaLog(job, std::string("GetCompressionData:  ") + kNoDuration);
    return false;
  }

  info.uncompressedRgb = info.dvAvi = info.type1DvAvi = false;
  info.uncompressed = ctx->streams[video.mt.streamIndex]->codecpar->codec_id == AV_CODEC_ID_RAWVIDEO;
  const MediaType& vt = video.mt;
  if (vt.formattype == FormatType::VideoInfo && vt.cbFormat >= 88) {
    info.uncompressedRgb = vt.vih.biCompression == 0 || vt.vih.biCompression == 3;
    const std::string code = MediaSubtypeCode(vt);
    if (code == "DVSD" || code == "DVHD" || code == "DVSL") {
      // DV-AVI: its type and its real audio rate come from the DV code.
      info.dvAvi = true;
      const int dvType = dv.ReadType(job, path);
      if (dvType == kDvAviTypeFatal) {
        // Its message has said the application ends.
        if (fatal) *fatal = true;
        return false;
      }
      // The demuxer reads an AVI it does not know as a raw DV stream, and
      // takes the chunk headers between the frames for frame bytes.
      if (dvType < 0 && std::string(ctx->iformat->name) != "avi" && FileOpensAsAvi(path)) {
        Fail(job, kDamagedAvi);
        MediaLog(job, std::string("GetCompressionData:  ") + kDamagedAvi);
        return false;
      }
      info.type1DvAvi = dvType == 1;
      dv.ValidateAudio(job, path, info.type1DvAvi, 0, int64_t(std::min(info.duration, 3.0)), audio);
    }
    info.pictureWidth = vt.vih.biWidth;
    info.pictureHeight = vt.vih.biHeight;
    info.pictureArea = vt.vih.biWidth * vt.vih.biHeight;
  }
  info.pcmAudio = info.hasAudio && audio.subtype == kWaveFormatPcm;
  return true;
}

}  // namespace tess
