#include "media/container_cut.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "job/frontend.h"
#include "job/job_record.h"
#include "media/container_encoder.h"
#include "media/container_gop.h"
#include "media/container_ts.h"
#include "media/container_vpx.h"
#include "media/render_errors.h"
#include "media/segment_render.h"
#include "media/smart_muxer.h"
#include "media_core/mpeg2_video.h"
#include "media_core/smart_plan.h"
#include "platform/cpus.h"

namespace tess {
namespace {

constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();

int64_t PacketTime(const AVPacket* pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

// A packet of its own holding bytes; null when out of memory.
PacketPtr PacketOf(const NalBytes& bytes, int flags) {
  PacketPtr pkt = NewPacket();
  if (!pkt || av_new_packet(pkt.get(), int(bytes.size())) < 0) return nullptr;
  std::copy(bytes.begin(), bytes.end(), pkt->data);
  pkt->flags = flags;
  return pkt;
}

bool ParameterSetUnit(AVCodecID codec, const NalSpan& nal) {
  if (codec == AV_CODEC_ID_H264) return nal.type() == 7 || nal.type() == 8;
  const int t = HevcNalType(nal);
  return t >= 32 && t <= 34;
}

// The decoder resets and (H.264) parameter set ids of one sample.
// MPEG-2: an I-picture that opens a group, once a sequence header is
// known (a copy without one of its own gets the last before it).
int ReadMpeg2Sample(const AVPacket* pkt, ContainerSource& s, ContainerFrame& f) {
  const ByteRange seq = SequenceHeaderBytes(pkt->data, size_t(pkt->size));
  if (seq.size > 0) {
    const uint8_t* begin = pkt->data + seq.offset;
    if (s.sequenceHeaders.empty() || !std::equal(begin, begin + seq.size, s.sequenceHeaders.back().second.begin(),
                                                 s.sequenceHeaders.back().second.end()))
      s.sequenceHeaders.emplace_back(f.decode, NalBytes(begin, begin + seq.size));
  }
  Mpeg2Picture pic;
  f.idr = ReadMpeg2Picture(pkt->data, size_t(pkt->size), &pic) && pic.codingType == 1 &&
          (pic.sequenceHeader || pic.gopHeader) && !s.sequenceHeaders.empty();
  return pic.codingType;
}

struct Mpeg2Timing {
  int64_t dts = AV_NOPTS_VALUE;
  bool hasPts = false;
  bool anchor = false;  // an I- or P-picture
};

// A program stream's PES packet may hold a picture's start without its
// time. A B-picture shows when it is decoded; an I- or P-picture when the
// next of them is, or after every picture when none follows.
bool InferMpeg2Times(ContainerSource& s, const std::vector<Mpeg2Timing>& t) {
  std::vector<ContainerFrame>& f = s.index.frames;
  for (size_t i = 0; i < f.size(); ++i) {
    if (t[i].hasPts || !t[i].anchor) continue;
    if (t[i].dts == AV_NOPTS_VALUE) return false;
    size_t j = i + 1;
    while (j < f.size() && !t[j].anchor) ++j;
    const int64_t step = f[i].duration > 0 ? f[i].duration : i > 0 ? t[i].dts - t[i - 1].dts : 1;
    f[i].pts = j < f.size() ? t[j].dts : t.back().dts + std::max<int64_t>(step, 1);
    if (f[i].pts == AV_NOPTS_VALUE) return false;
    s.ptsOfDts.emplace_back(t[i].dts, f[i].pts);
  }
  return true;
}

void ReadSample(const AVPacket* pkt, const ContainerSource& s, ContainerFrame& f, std::vector<int>& ids) {
  if (s.copyOnly) {
    f.idr = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    return;
  }
  std::vector<NalSpan> nals;
  if (s.annexB)
    nals = SplitAnnexB(pkt->data, size_t(pkt->size));
  else if (!SplitLengthPrefixed(pkt->data, size_t(pkt->size), s.lengthSize, nals))
    return;
  f.idr = SampleCopyStart(s.codec, nals) != CopyStart::kNone;
  f.entry = s.codec == AV_CODEC_ID_H264 && !f.idr && H264DecoderEntry(nals);
  for (const NalSpan& nal : nals) {
    if (s.codec == AV_CODEC_ID_H264 && ParameterSetUnit(s.codec, nal)) {
      const int id = ParameterSetId(nal);
      if (id >= 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
}

// A recording that begins inside a group of pictures: what comes before
// the first reset, and the pictures after it that show before it, refer
// to pictures that are not there, and no decoder shows them.
void DropUndecodableStart(ContainerSource& s) {
  auto& f = s.index.frames;  // still in decode order
  const auto reset = std::find_if(f.begin(), f.end(), [](const ContainerFrame& c) { return c.idr; });
  if (reset == f.end()) return;
  const int64_t p0 = reset->pts;
  f.erase(f.begin(), reset);
  f.erase(std::remove_if(f.begin(), f.end(), [p0](const ContainerFrame& c) { return c.pts < p0; }), f.end());
  // Sequence headers from where the packets they came in now stand.
  for (auto& [from, bytes] : s.sequenceHeaders)
    from = std::count_if(f.begin(), f.end(), [at = from](const ContainerFrame& c) { return c.decode < at; });
  for (size_t i = 0; i < f.size(); ++i) f[i].decode = int64_t(i);
}

bool ReadIndex(ContainerSource& s, const AVStream* st, std::string* why) {
  int err = 0;
  InputPtr input = OpenMediaInput(s.path, &err, s.lateStreams);
  if (!input) {
    *why = "Unable to open the source: " + AvErrorText(err);
    return false;
  }
  AVFormatContext* ctx = input.get();
  if (unsigned(s.videoIndex) >= ctx->nb_streams) {
    *why = "The source's video stream is gone";
    return false;
  }
  if (s.muxer == "matroska" || s.muxer == "webm") s.audio.Choose(ctx);
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (int(i) != s.videoIndex && !s.audio.Wants(int(i))) ctx->streams[i]->discard = AVDISCARD_ALL;
  ContainerIndex& x = s.index;
  x.timeBase = st->time_base;
  PacketPtr pkt = NewPacket();
  std::vector<Mpeg2Timing> timings;
  int r = 0;
  while ((r = av_read_frame(ctx, pkt.get())) >= 0) {
    if (pkt->stream_index == s.videoIndex && pkt->size > 0) {
      ContainerFrame f;
      f.pts = PacketTime(pkt.get());
      f.duration = pkt->duration;
      f.decode = int64_t(x.frames.size());
      f.hidden = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
      if (s.codec == AV_CODEC_ID_MPEG2VIDEO && !s.copyOnly) {
        const int type = ReadMpeg2Sample(pkt.get(), s, f);
        timings.push_back({pkt->dts, pkt->pts != AV_NOPTS_VALUE, type == 1 || type == 2});
      } else if (!IsWholeFrameCodec(s.codec)) {
        ReadSample(pkt.get(), s, f, x.usedIds);
      } else if (!NoteFramePacket(s.codec, pkt.get(), f, why)) {
        return false;
      }
      if (f.pts == AV_NOPTS_VALUE) {
        *why = "A video frame of the source has no time stamp";
        return false;
      }
      x.frames.push_back(f);
    } else if (s.audio.Wants(pkt->stream_index)) {
      s.audio.Note(pkt.get());
    }
    av_packet_unref(pkt.get());
  }
  if (r != AVERROR_EOF) {
    *why = "Unable to read the source: " + AvErrorText(r);
    return false;
  }
  if (x.frames.empty()) {
    *why = "The source holds no video frames";
    return false;
  }
  s.audio.Done();
  if (!timings.empty() && !InferMpeg2Times(s, timings)) {
    *why = "A video frame of the source has no time stamp";
    return false;
  }
  if (s.recording) DropUndecodableStart(s);
  return FinishIndex(x, why);
}

// A probe of the encoder that puts its parameter sets into extradata.
CodecPtr OpenProbe(const JobRecord& job, ContainerSource& s, const AVStream* st, std::string* why) {
  CodecPtr probe = OpenContainerEncoder(job, st, s.frameRate, s.index, s.parameterSetId, true);
  if (!probe || !probe->extradata) {
    *why = std::string("Unable to open the ") + (s.codec == AV_CODEC_ID_H264 ? "libx264" : "libx265") +
           " encoder for this video";
    return nullptr;
  }
  // Pyramids of B-frames need two frames of delay, others one.
  const int64_t encoderDelay = std::max<int64_t>(probe->has_b_frames, probe->max_b_frames > 1   ? 2
                                                                      : probe->max_b_frames > 0 ? 1
                                                                                                : 0);
  s.dtsDelay = std::max<int64_t>(s.index.reorder, encoderDelay);
  return probe;
}

// MPEG-2: each run opens with its own sequence header, and each copy's
// reset carries the source's.
bool SetUpMpeg2(const JobRecord& job, ContainerSource& s, const AVStream* st, std::string* why) {
  if (!ReadIndex(s, st, why)) return false;
  CodecPtr probe = OpenMpeg2Encoder(job, st, s.frameRate, s.index);
  if (!probe) {
    *why = "Unable to open the mpeg2video encoder for this video";
    return false;
  }
  s.dtsDelay = std::max<int64_t>(s.index.reorder, probe->max_b_frames > 0 ? 1 : 0);
  return true;
}

// Units behind Annex B start codes.
NalBytes AnnexB(const std::vector<NalSpan>& units) {
  NalBytes out;
  for (const NalSpan& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.data, u.data + u.size);
  }
  return out;
}

// H.264: the avcC record holds the source's sets and the encoder's, under
// an id the source leaves free. A byte stream has no record: its sets,
// from the stream's extradata, follow each run in-band.
bool SetUpH264(const JobRecord& job, ContainerSource& s, const AVStream* st, std::string* why) {
  AvcConfig config;
  const AVCodecParameters* par = st->codecpar;
  if (s.annexB) {
    for (const NalSpan& nal : SplitAnnexB(par->extradata, size_t(std::max(par->extradata_size, 0)))) {
      if (nal.type() == 7) config.sps.emplace_back(nal.data, nal.data + nal.size);
      if (nal.type() == 8) config.pps.emplace_back(nal.data, nal.data + nal.size);
    }
    s.resumeUnits = config.sps;
    s.resumeUnits.insert(s.resumeUnits.end(), config.pps.begin(), config.pps.end());
  } else if (!ParseAvcConfig(par->extradata, size_t(std::max(par->extradata_size, 0)), config)) {
    *why = "The source's H.264 decoder configuration cannot be read";
    return false;
  }
  s.lengthSize = config.lengthSize;
  if (!ReadIndex(s, st, why)) return false;
  std::vector<int> used = s.index.usedIds;
  for (const auto* sets : {&config.sps, &config.pps})
    for (const NalBytes& set : *sets) used.push_back(ParameterSetId({set.data(), set.size()}));
  s.parameterSetId = FreeParameterSetId(used);
  if (s.parameterSetId < 0) {
    *why = "The source uses every parameter set id";
    return false;
  }
  CodecPtr probe = OpenProbe(job, s, st, why);
  if (!probe) return false;
  for (const NalSpan& nal : SplitAnnexB(probe->extradata, size_t(probe->extradata_size))) {
    if (nal.type() == 7) config.sps.emplace_back(nal.data, nal.data + nal.size);
    if (nal.type() == 8) config.pps.emplace_back(nal.data, nal.data + nal.size);
    if (nal.type() == 7 || nal.type() == 8) s.runSets.emplace_back(nal.data, nal.data + nal.size);
  }
  if (s.runSets.size() != 2) {
    *why = "The libx264 encoder gave no parameter sets";
    return false;
  }
  if (!s.annexB) s.runExtradata = BuildAvcConfig(config);
  return true;
}

// HEVC: the runs carry their own sets, and the source's follow them in-band.
bool SetUpHevc(const JobRecord& job, ContainerSource& s, const AVStream* st, std::string* why) {
  HevcConfig config;
  const AVCodecParameters* par = st->codecpar;
  if (!ParseHevcConfig(par->extradata, size_t(std::max(par->extradata_size, 0)), config)) {
    *why = "The source's HEVC decoder configuration cannot be read";
    return false;
  }
  s.lengthSize = config.lengthSize;
  if (!ReadIndex(s, st, why)) return false;
  if (!OpenProbe(job, s, st, why)) return false;
  for (HevcConfig::Array& a : config.arrays) {
    a.complete = false;
    if (a.type >= 32 && a.type <= 34) s.resumeUnits.insert(s.resumeUnits.end(), a.units.begin(), a.units.end());
  }
  s.runExtradata = BuildHevcConfig(config);
  if (s.muxer != "matroska") s.runTag = MKTAG('h', 'e', 'v', '1');
  return true;
}

// Metadata a muxer writes itself or that would be wrong for a part.
bool StaleTag(const char* key) {
  const std::string k = key;
  return k == "DURATION" || k == "NUMBER_OF_FRAMES" || k == "NUMBER_OF_BYTES" || k == "BPS" || k == "encoder" ||
         k.rfind("_STATISTICS_", 0) == 0;
}

void CopyTags(AVDictionary** to, const AVDictionary* from) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(from, "", e, AV_DICT_IGNORE_SUFFIX)))
    if (!StaleTag(e->key)) av_dict_set(to, e->key, e->value, 0);
}

// The source's tag when the muxer maps it to the same codec, else the
// muxer's own choice.
uint32_t CodecTag(const AVOutputFormat* of, const AVCodecParameters* par) {
  if (!of->codec_tag || !par->codec_tag) return par->codec_tag;
  uint32_t other = 0;
  if (av_codec_get_id(of->codec_tag, par->codec_tag) == par->codec_id ||
      !av_codec_get_tag2(of->codec_tag, par->codec_id, &other))
    return par->codec_tag;
  return 0;
}

// Decodes packets of one run and encodes again the frames shown in
// [run.lo, run.hi), in display order; each encoded packet goes to sink
// with its display index counted from base.
class RunCoder {
 public:
  using Sink = std::function<int(AVPacket*, int64_t shown)>;
  RunCoder(const JobRecord& job, const ContainerSource& s, const AVStream* st, CutRun run, int64_t base, Sink sink)
      : job_(job), s_(s), st_(st), run_(run), base_(base), next_(run.lo), sink_(std::move(sink)) {}

  int Feed(const AVPacket* in) {
    if (finished_ || run_.empty()) return 0;
    if (!dec_ && OpenDecoder() < 0) return AVERROR_DECODER_NOT_FOUND;
    PacketPtr pkt = NewPacket();
    if (int r = av_packet_ref(pkt.get(), in); r < 0) return r;
    int r = avcodec_send_packet(dec_.get(), pkt.get());
    if (r < 0 && r != AVERROR_INVALIDDATA) return r;
    return TakeFrames();
  }

  int Finish(std::string* failure) {
    if (finished_ || run_.empty()) return 0;
    finished_ = true;
    int r = 0;
    if (dec_) {
      r = avcodec_send_packet(dec_.get(), nullptr);
      if (r >= 0 || r == AVERROR_EOF) r = TakeFrames();
    }
    if (r >= 0 && enc_) {
      r = avcodec_send_frame(enc_.get(), nullptr);
      if (r >= 0 || r == AVERROR_EOF) r = Drain();
    }
    if (r >= 0 && next_ != run_.hi) {
      *failure = "The frames " + std::to_string(next_) + " to " + std::to_string(run_.hi - 1) +
                 " could not be decoded from the source for re-encoding";
      return AVERROR_INVALIDDATA;
    }
    return r;
  }
  int encoded() const { return encoded_; }

 private:
  int OpenDecoder() {
    const AVCodec* decoder = avcodec_find_decoder(st_->codecpar->codec_id);
    if (!decoder) return -1;
    dec_.reset(avcodec_alloc_context3(decoder));
    if (!dec_ || avcodec_parameters_to_context(dec_.get(), st_->codecpar) < 0) return -1;
    // Frame threads hold a few frames back; the run's end drains them.
    dec_->thread_count = std::min(UsableCpus(), 16);
    dec_->pkt_timebase = st_->time_base;
    return avcodec_open2(dec_.get(), decoder, nullptr);
  }

  int TakeFrames() {
    for (;;) {
      int r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      const int64_t t = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
      const int64_t shown = s_.index.DisplayOf(t);
      if (shown >= run_.lo && shown < run_.hi) {
        if (shown != next_) {
          av_frame_unref(frame_.get());
          return AVERROR_INVALIDDATA;  // a frame missing or out of place
        }
        r = Encode();
      }
      av_frame_unref(frame_.get());
      if (r < 0) return r;
    }
  }

  int Encode() {
    if (!enc_) {
      enc_ = OpenContainerEncoder(job_, st_, s_.frameRate, s_.index, s_.parameterSetId, false, frame_.get());
      if (!enc_) return AVERROR_ENCODER_NOT_FOUND;
    }
    frame_->pts = next_ - base_;
    frame_->pict_type = next_ == run_.lo ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->key_frame = next_ == run_.lo;
    ++next_;
    int r = avcodec_send_frame(enc_.get(), frame_.get());
    return r < 0 ? r : Drain();
  }

  int Drain() {
    return DrainEncoder(enc_.get(), [this](AVPacket* pkt) {
      ++encoded_;
      return sink_(pkt, pkt->pts);
    });
  }

  const JobRecord& job_;
  const ContainerSource& s_;
  const AVStream* st_;
  const CutRun run_;
  const int64_t base_;
  int64_t next_;
  Sink sink_;
  CodecPtr dec_, enc_;
  FramePtr frame_ = NewFrame();
  bool finished_ = false;
  int encoded_ = 0;
};

// The tail run decoded and encoded on a thread of its own, through its own
// reading of the source, while the segment's head is encoded. What it
// encodes is kept with the packet whose feeding gave it, so the segment
// writes it at the very place an inline run would have: the muxer sees
// the same calls in the same order, and the segment the same bytes.
class TailWorker {
 public:
  static constexpr int64_t kAtFinish = std::numeric_limits<int64_t>::max();

  TailWorker(const JobRecord& job, const ContainerSource& s, CutRun run, int64_t base)
      : job_(job), s_(s), run_(run), base_(base) {
    thread_ = std::thread([this] { Work(); });
  }
  ~TailWorker() {
    stop_ = true;
    thread_.join();
  }
  TailWorker(const TailWorker&) = delete;
  TailWorker& operator=(const TailWorker&) = delete;

  // Writes what the run gave up to the feeding of packet d (kAtFinish:
  // all of it), once the thread is there; the run's error, if it failed
  // by then.
  int WriteUpTo(int64_t d, const RunCoder::Sink& write, std::string* failure) {
    std::vector<Encoded> ready;
    int status = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return finished_ || reached_ >= d; });
      while (next_ < out_.size() && out_[next_].at <= d) ready.push_back(std::move(out_[next_++]));
      if (error_ < 0 && errorAt_ <= d) {
        status = error_;
        if (!failure_.empty()) *failure = failure_;
      }
    }
    for (Encoded& e : ready)
      if (int r = write(e.pkt.get(), e.shown); r < 0) return r;
    return status;
  }
  int encoded() const { return encoded_; }

 private:
  struct Encoded {
    int64_t at;
    PacketPtr pkt;
    int64_t shown;
  };

  void Work() {
    int64_t at = -1;
    std::string failure;
    const int r = Run(&at, &failure);
    std::lock_guard lock(mutex_);
    if (r < 0) {
      error_ = r;
      errorAt_ = at;
      failure_ = failure;
    }
    finished_ = true;
    changed_.notify_all();
  }

  // Reads the run's packets; at: the packet being fed, kAtFinish while
  // the run is drained.
  int Run(int64_t* at, std::string* failure) {
    int err = 0;
    InputPtr in = OpenMediaInput(s_.path, &err);
    if (!in) return err;
    AVFormatContext* ctx = in.get();
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
      if (int(i) != s_.videoIndex) ctx->streams[i]->discard = AVDISCARD_ALL;
    const ContainerIndex& x = s_.index;
    const int64_t target =
        x.frames[size_t(x.displayOfDecode[size_t(run_.from)])].pts - av_rescale_q(1, AVRational{1, 1}, x.timeBase);
    if (target > x.frames[0].pts)
      if (int r = av_seek_frame(ctx, s_.videoIndex, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY); r < 0) return r;
    RunCoder coder(job_, s_, ctx->streams[s_.videoIndex], run_, base_,
                   [this, at](AVPacket* p, int64_t shown) { return Keep(*at, p, shown); });
    int r = Feed(ctx, coder, at, failure);
    if (r < 0) return r;
    *at = kAtFinish;
    r = coder.Finish(failure);
    encoded_ = coder.encoded();
    return r;
  }

  int Feed(AVFormatContext* ctx, RunCoder& coder, int64_t* at, std::string* failure) {
    const ContainerIndex& x = s_.index;
    PacketPtr pkt = NewPacket();
    bool started = false;
    int r = 0;
    while (!stop_ && (r = av_read_frame(ctx, pkt.get())) >= 0) {
      const int64_t shown =
          pkt->stream_index == s_.videoIndex && pkt->size > 0 ? x.DisplayOf(PacketTime(pkt.get())) : -1;
      const int64_t d = shown >= 0 ? x.frames[size_t(shown)].decode : -1;
      if (d >= run_.to) break;
      if (d >= run_.from) {
        if (!started && d != run_.from) {
          *failure = "The source could not be read from the start of the segment";
          return AVERROR_INVALIDDATA;
        }
        started = true;
        *at = d;
        if ((r = coder.Feed(pkt.get())) < 0) return r;
        Reached(d);
      }
      av_packet_unref(pkt.get());
    }
    if (stop_) return AVERROR_EXIT;
    return r == AVERROR_EOF ? 0 : r;
  }

  int Keep(int64_t at, const AVPacket* pkt, int64_t shown) {
    PacketPtr copy = NewPacket();
    if (!copy) return AVERROR(ENOMEM);
    if (int r = av_packet_ref(copy.get(), pkt); r < 0) return r;
    std::lock_guard lock(mutex_);
    out_.push_back({at, std::move(copy), shown});
    return 0;
  }

  void Reached(int64_t d) {
    std::lock_guard lock(mutex_);
    reached_ = d;
    changed_.notify_all();
  }

  const JobRecord& job_;
  const ContainerSource& s_;
  const CutRun run_;
  const int64_t base_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Encoded> out_;
  size_t next_ = 0;
  int64_t reached_ = -1;
  bool finished_ = false;
  int error_ = 0;
  int64_t errorAt_ = 0;
  std::string failure_;
  int encoded_ = 0;  // set before finished_, read after the join or the wait
  std::thread thread_;
};

}  // namespace

bool PrepareContainerSource(const JobRecord& job, ContainerSource& s, std::string* why) {
  int err = 0;
  InputPtr ctx = OpenMediaInput(s.path, &err);
  if (!ctx) {
    *why = "Unable to open the source: " + AvErrorText(err);
    return false;
  }
  const AVStream* st = ctx->streams[s.videoIndex];
  s.codec = st->codecpar->codec_id;
  s.width = st->codecpar->width;
  s.height = st->codecpar->height;
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) s.frameRate = rate;
  if (s.copyOnly) {
    if (!ReadIndex(s, st, why)) return false;
    s.dtsDelay = s.index.reorder;
    return true;
  }
  if (IsWholeFrameCodec(s.codec)) return ReadIndex(s, st, why) && SetUpWholeFrameCodec(job, s, st, why);
  if (s.codec == AV_CODEC_ID_MPEG2VIDEO) return SetUpMpeg2(job, s, st, why);
  return s.codec == AV_CODEC_ID_HEVC ? SetUpHevc(job, s, st, why) : SetUpH264(job, s, st, why);
}

namespace {

// One segment: the plan's runs and copies of the first video stream in
// decode order, the other streams' packets that start inside the
// segment's time, all through one read of the source.
class SegmentWriter {
 public:
  SegmentWriter(JobRecord& job, const ContainerSource& s, int64_t fs, int64_t fe, bool edit)
      : job_(job),
        s_(s),
        x_(s.index),
        fs_(fs),
        fe_(std::min<int64_t>(fe, int64_t(s.index.frames.size()))),
        edit_(edit) {}

  ContainerSegmentResult Run(const std::string& path) {
    ScopedRenderErrorLog errors;
    ResetRenderErrors();
    plan_ = PlanContainerCut(x_, fs_, fe_);
    if (!plan_.ok) {
      result_.failure = plan_.why;
      return result_;
    }
    int r = OpenOutput(path);
    if (r >= 0) r = Pump();
    if (r >= 0 && written_ != fe_ - fs_) {
      result_.failure = "The segment holds " + std::to_string(written_) + " video frames where " +
                        std::to_string(fe_ - fs_) + " were planned";
      r = AVERROR_INVALIDDATA;
    }
    if (r >= 0) r = mux_.Finish();
    result_.writeError = mux_.writeError();
    if (r < 0) {
      mux_.Close();
      if (result_.failure.empty() && !result_.aborted) {
        const RenderErrorState e = RenderErrors();
        result_.failure = e.text.empty() ? AvErrorText(r) : e.text;
      }
      return result_;
    }
    result_.encodedFrames = (head_ ? head_->encoded() : 0) + (tailWorker_ ? tailWorker_->encoded()
                                                              : tail_     ? tail_->encoded()
                                                                          : 0);
    result_.ok = true;
    return result_;
  }

 private:
  bool HasRun() const { return !plan_.head.empty() || !plan_.tail.empty(); }

  int OpenOutput(const std::string& path) {
    int err = 0;
    in_ = OpenMediaInput(s_.path, &err);
    if (!in_) return err;
    if (int r = mux_.Open(path, s_.muxer.c_str()); r < 0) return r;
    AVFormatContext* oc = mux_.context();
    outIndex_.assign(in_->nb_streams, -1);
    audioFrom_.assign(in_->nb_streams, kNoTime);
    for (unsigned i = 0; i < in_->nb_streams; ++i)
      if (int r = AddStream(oc, in_->streams[i]); r < 0) return r;
    CopyTags(&oc->metadata, in_->metadata);
    if (int r = CopyTransportLayout(oc, in_.get(), outIndex_, s_.m2ts); r < 0) return r;
    if (int r = AddChapters(oc); r < 0) return r;
    const AVStream* v = in_->streams[s_.videoIndex];
    auto make = [&](const CutRun& run) {
      return std::make_unique<RunCoder>(job_, s_, v, run, fs_,
                                        [this](AVPacket* p, int64_t shown) { return WriteEncoded(p, shown); });
    };
    head_ = make(plan_.head);
    tail_ = make(plan_.tail);
    if (int r = mux_.Start(); r < 0) return r;
    // MPEG sources are left inline: their streams and times come as read.
    if (!plan_.tail.empty() && !s_.lateStreams && s_.ptsOfDts.empty() && UsableCpus() > 1)
      tailWorker_ = std::make_unique<TailWorker>(job_, s_, plan_.tail, fs_);
    return 0;
  }

  int AddStream(AVFormatContext* oc, const AVStream* ist) {
    const AVMediaType type = ist->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE &&
        type != AVMEDIA_TYPE_ATTACHMENT)
      return 0;
    AVStream* ost = mux_.AddStream(ist->codecpar, ist->time_base);
    if (!ost) return AVERROR(ENOMEM);
    outIndex_[size_t(ist->index)] = ost->index;
    if (fs_ > 0 && s_.audio.Wants(ist->index)) {
      const int64_t t0 = av_rescale_q(x_.frames[size_t(fs_)].pts, x_.timeBase, ist->time_base);
      audioFrom_[size_t(ist->index)] = s_.audio.Begin(ist->index, t0, ist->time_base, ost->codecpar);
    }
    ost->codecpar->codec_tag = CodecTag(oc->oformat, ist->codecpar);
    ost->disposition = ist->disposition;
    ost->sample_aspect_ratio = ist->sample_aspect_ratio;
    ost->avg_frame_rate = ist->avg_frame_rate;
    ost->r_frame_rate = ist->r_frame_rate;
    CopyTags(&ost->metadata, ist->metadata);
    for (int k = 0; k < ist->nb_side_data; ++k) {
      const AVPacketSideData& sd = ist->side_data[k];
      uint8_t* to = av_stream_new_side_data(ost, sd.type, sd.size);
      if (!to) return AVERROR(ENOMEM);
      std::copy(sd.data, sd.data + sd.size, to);
    }
    if (ist->index == s_.videoIndex && HasRun() && !s_.runExtradata.empty()) {
      const NalBytes& avcc = s_.runExtradata;
      if (s_.runTag) ost->codecpar->codec_tag = s_.runTag;
      AVCodecParameters* par = ost->codecpar;
      av_freep(&par->extradata);
      par->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!par->extradata) return AVERROR(ENOMEM);
      std::copy(avcc.begin(), avcc.end(), par->extradata);
      par->extradata_size = int(avcc.size());
    }
    return 0;
  }

  // The chapters that overlap the segment, moved to its time and cut to it.
  int AddChapters(AVFormatContext* oc) {
    const AVRational vtb = x_.timeBase;
    for (unsigned i = 0; i < in_->nb_chapters; ++i) {
      const AVChapter* c = in_->chapters[i];
      const int64_t t0 = av_rescale_q(x_.frames[size_t(fs_)].pts, vtb, c->time_base);
      const int64_t t1 = EndPts() == kNoTime ? kNoTime : av_rescale_q(EndPts(), vtb, c->time_base);
      if (c->end <= t0 || c->start >= t1) continue;
      auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
      if (!ch || av_dynarray_add_nofree(&oc->chapters, reinterpret_cast<int*>(&oc->nb_chapters), ch) < 0) {
        av_free(ch);
        return AVERROR(ENOMEM);
      }
      ch->id = c->id;
      ch->time_base = c->time_base;
      ch->start = std::max(c->start, t0) - t0;
      ch->end = std::min(c->end, t1) - t0;
      av_dict_copy(&ch->metadata, c->metadata, 0);
    }
    return 0;
  }

  int64_t EndPts() const { return fe_ < int64_t(x_.frames.size()) ? x_.frames[size_t(fe_)].pts : kNoTime; }

  // Seeks to a second before the first packet read; near the start the
  // freshly opened source is read from its beginning. Any position, not
  // only a keyframe's: Matroska's demuxer drops every track's packets up
  // to the keyframe it seeks to, audio the segment needs among them.
  int SeekToStart() {
    const int64_t first = plan_.firstPacket();
    const int64_t pts = std::min(x_.frames[size_t(x_.displayOfDecode[size_t(first)])].pts, x_.frames[size_t(fs_)].pts);
    const int64_t target = pts - av_rescale_q(1, AVRational{1, 1}, x_.timeBase);
    if (target <= x_.frames[0].pts) return 0;
    return av_seek_frame(in_.get(), s_.videoIndex, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  }

  int Pump() {
    int r = SeekToStart();
    if (r < 0) return r;
    PacketPtr pkt = NewPacket();
    bool videoDone = false;
    double latest = -1e300;
    const double endSeconds = EndPts() == kNoTime ? 1e300 : double(EndPts()) * av_q2d(x_.timeBase);
    for (;;) {
      if (job_.AbortRequested()) {
        result_.aborted = true;
        return AVERROR_EXIT;
      }
      r = av_read_frame(in_.get(), pkt.get());
      if (r == AVERROR_EOF) break;
      if (r < 0) return r;
      const AVStream* st = in_->streams[pkt->stream_index];
      if (PacketTime(pkt.get()) != AV_NOPTS_VALUE)
        latest = std::max(latest, double(PacketTime(pkt.get())) * av_q2d(st->time_base));
      if (pkt->stream_index == s_.videoIndex) {
        if (!videoDone && (r = OnVideo(pkt.get(), &videoDone)) < 0) return r;
      } else if ((r = OnOther(pkt.get())) < 0) {
        return r;
      }
      av_packet_unref(pkt.get());
      // Other streams are read a second past the end for what they hold
      // of the segment's time.
      if (videoDone && latest >= endSeconds + 1.0) break;
    }
    return FinishRuns();
  }

  // Copies still held (the source ended before the head's last packet)
  // follow the head.
  int FinishRuns() {
    int r = head_->Finish(&result_.failure);
    if (r >= 0 && !held_.empty()) r = ReleaseHeld();
    if (r >= 0) r = tailWorker_ ? TailUpTo(TailWorker::kAtFinish) : tail_->Finish(&result_.failure);
    return r;
  }

  int TailUpTo(int64_t d) {
    return tailWorker_->WriteUpTo(
        d, [this](AVPacket* p, int64_t shown) { return WriteEncoded(p, shown); }, &result_.failure);
  }

  int ReleaseHeld() {
    return held_.Release([this](AVPacket* p, int64_t j) { return WriteCopied(p, j); });
  }

  // The display time the index gave a packet that carries none.
  void FillDisplayTime(AVPacket* pkt) const {
    if (pkt->pts != AV_NOPTS_VALUE || s_.ptsOfDts.empty()) return;
    const auto& m = s_.ptsOfDts;
    auto it = std::lower_bound(m.begin(), m.end(), pkt->dts, [](const auto& e, int64_t d) { return e.first < d; });
    if (it != m.end() && it->first == pkt->dts) pkt->pts = it->second;
  }

  int OnVideo(AVPacket* pkt, bool* done) {
    if (pkt->size <= 0) return 0;
    FillDisplayTime(pkt);
    const int64_t shown = x_.DisplayOf(PacketTime(pkt));
    // What a seek into a transport stream first gives may be cut short;
    // what a recording holds before its first reset shows nowhere.
    if (shown < 0 && (!started_ || PacketTime(pkt) < x_.frames[0].pts)) return 0;
    if (shown < 0) {
      result_.failure = "A video frame of the source was not found where the index put it";
      return AVERROR_INVALIDDATA;
    }
    const int64_t d = x_.frames[size_t(shown)].decode;
    if (d < plan_.firstPacket()) return 0;
    if (!started_) {
      started_ = true;
      if (d != plan_.firstPacket()) {
        result_.failure = "The source could not be read from the start of the segment";
        return AVERROR_INVALIDDATA;
      }
    }
    int r = 0;
    const CutRun& h = plan_.head;
    if (d >= h.from && d < h.to) r = head_->Feed(pkt);
    // Leading pictures of the copy's first reset are not copied; the
    // head may still need them after the reset, so copies wait for it.
    if (r >= 0 && d >= plan_.copyFrom && d < plan_.copyTo && shown >= x_.displayOfDecode[size_t(plan_.copyFrom)])
      r = held_.Hold(pkt, shown - fs_);
    if (r >= 0 && !held_.empty() && (h.empty() || d + 1 >= h.to)) {
      if ((r = head_->Finish(&result_.failure)) < 0) return r;
      r = ReleaseHeld();
    }
    const CutRun& t = plan_.tail;
    if (r >= 0 && d >= t.from && d < t.to) r = tailWorker_ ? TailUpTo(d) : tail_->Feed(pkt);
    if (r >= 0 && d + 1 >= plan_.endPacket()) {
      *done = true;
      r = FinishRuns();
    }
    return r;
  }

  // Packets of the other streams that start in [start, end) of the
  // segment's time; subtitles end with it. The first segment takes what
  // starts before the first shown frame too (an encoder's priming), and the last
  // what starts after it, so that no packet is lost.
  int OnOther(AVPacket* pkt) {
    const int out = outIndex_[size_t(pkt->stream_index)];
    const int64_t t = PacketTime(pkt);
    if (out < 0 || t == AV_NOPTS_VALUE) return 0;
    const AVStream* st = in_->streams[pkt->stream_index];
    const int64_t t0 = av_rescale_q(x_.frames[size_t(fs_)].pts, x_.timeBase, st->time_base);
    const int64_t t1 = EndPts() == kNoTime ? kNoTime : av_rescale_q(EndPts(), x_.timeBase, st->time_base);
    const int64_t from = audioFrom_[size_t(pkt->stream_index)];
    if ((t < (from != kNoTime ? from : t0) && fs_ > x_.shownFrom) || t >= t1) return 0;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && t1 != kNoTime && pkt->pts != AV_NOPTS_VALUE &&
        pkt->duration > t1 - pkt->pts)
      pkt->duration = t1 - pkt->pts;
    int64_t shift = t0;
    const int padding = mux_.context()->streams[out]->codecpar->initial_padding;
    if (int r = s_.audio.Ready(pkt, t0, t1, st->time_base, padding, fs_ > 0, &shift); r < 0) return r;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= shift;
    return mux_.Write(pkt, out, st->time_base);
  }

  int WriteCopied(const AVPacket* in, int64_t shown) {
    PacketPtr pkt = NewPacket();
    if (int r = av_packet_ref(pkt.get(), in); r < 0) return r;
    if (s_.codec == AV_CODEC_ID_MPEG2VIDEO) {
      if (int r = FixFirstGroup(pkt, x_.frames[size_t(fs_ + shown)].decode); r < 0) return r;
    }
    if (result_.copiedFrames++ == 0)
      if (int r = OpenCopy(s_.codec, s_.lengthSize, pkt.get()); r < 0) return r;
    NalBytes body;
    if (afterRun_ && IsWholeFrameCodec(s_.codec)) {
      body = ResumedFramePacket(s_, pkt.get());
    } else if (afterRun_ && !s_.resumeUnits.empty()) {
      std::vector<NalSpan> units;
      for (const NalBytes& u : s_.resumeUnits) units.push_back({u.data(), u.size()});
      body = s_.annexB ? AnnexB(units) : LengthPrefixed(units, s_.lengthSize);
      body.insert(body.end(), pkt->data, pkt->data + pkt->size);
    }
    if (!body.empty() && (pkt = PacketOf(body, in->flags)) == nullptr) return AVERROR(ENOMEM);
    afterRun_ = false;
    return WriteVideo(pkt.get(), shown);
  }

  // The last sequence header of the source at or before packet d.
  const NalBytes* SequenceHeaderFor(int64_t d) const {
    const NalBytes* found = nullptr;
    for (const auto& [from, bytes] : s_.sequenceHeaders)
      if (from <= d) found = &bytes;
    return found;
  }

  // MPEG-2: the copy opens behind a sequence header, and its first group,
  // without its leading pictures, is closed and counts its pictures'
  // temporal references from the reset.
  int FixFirstGroup(PacketPtr& pkt, int64_t d) {
    Mpeg2Picture pic;
    ReadMpeg2Picture(pkt->data, size_t(pkt->size), &pic);
    const bool first = result_.copiedFrames == 0;
    if (!first && (pic.gopHeader || firstGroupDone_)) {
      firstGroupDone_ = true;
      return 0;
    }
    const NalBytes* seq = first && !pic.sequenceHeader ? SequenceHeaderFor(d) : nullptr;
    if (plan_.leading == 0 && !seq) return 0;
    PacketPtr fixed = NewPacket();
    const size_t before = seq ? seq->size() : 0;
    if (int r = av_new_packet(fixed.get(), int(before + size_t(pkt->size))); r < 0) return r;
    if (seq) std::copy(seq->begin(), seq->end(), fixed->data);
    std::copy(pkt->data, pkt->data + pkt->size, fixed->data + before);
    fixed->flags = pkt->flags;
    const size_t size = size_t(fixed->size);
    if (plan_.leading > 0 && ((first && !CloseGroupOfPictures(fixed->data, size)) ||
                              !LowerTemporalReference(fixed->data, size, int(plan_.leading)))) {
      result_.failure = "The first group of pictures copied could not be closed";
      return AVERROR_INVALIDDATA;
    }
    pkt = std::move(fixed);
    return 0;
  }

  // An encoded packet as the container carries it: length-prefixed NAL
  // units. Its in-band parameter sets must be the ones the avcC holds.
  int WriteEncoded(AVPacket* pkt, int64_t shown) {
    if (s_.codec == AV_CODEC_ID_MPEG2VIDEO) {
      afterRun_ = true;
      pkt->flags &= AV_PKT_FLAG_KEY;
      return WriteVideo(pkt, shown);
    }
    if (IsWholeFrameCodec(s_.codec)) {  // as the encoder made it
      afterRun_ = true;
      PacketPtr out = PacketOf(NalBytes(pkt->data, pkt->data + pkt->size), pkt->flags & AV_PKT_FLAG_KEY);
      return out ? WriteVideo(out.get(), shown) : AVERROR(ENOMEM);
    }
    const std::vector<NalSpan> nals = SplitAnnexB(pkt->data, size_t(pkt->size));
    for (const NalSpan& nal : nals) {
      if (s_.runSets.empty() || !ParameterSetUnit(s_.codec, nal)) continue;
      auto same = [&](const NalBytes& set) {
        return std::equal(nal.data, nal.data + nal.size, set.begin(), set.end());
      };
      if (std::none_of(s_.runSets.begin(), s_.runSets.end(), same)) {
        result_.failure = "The re-encoded frames' parameter sets differ from the encoder's first ones";
        return AVERROR_INVALIDDATA;
      }
    }
    afterRun_ = true;
    const NalBytes body = s_.annexB ? NalBytes(pkt->data, pkt->data + pkt->size) : LengthPrefixed(nals, s_.lengthSize);
    if (body.empty()) return AVERROR_INVALIDDATA;
    PacketPtr out = PacketOf(body, pkt->flags & AV_PKT_FLAG_KEY);
    return out ? WriteVideo(out.get(), shown) : AVERROR(ENOMEM);
  }

  // The segment's time of its display frame j.
  int64_t OutPts(int64_t j) const {
    const size_t i = size_t(fs_ + j);
    const int64_t base = x_.frames[size_t(fs_)].pts;
    if (i < x_.frames.size()) return x_.frames[i].pts - base;
    const ContainerFrame& last = x_.frames.back();
    return last.pts + std::max<int64_t>(last.duration, 1) - base;
  }

  // Time stamps from the frame's display place j and its decode place:
  // the decode stamp of the i-th packet is the display stamp of frame
  // i - dtsDelay, so both orders hold.
  int WriteVideo(AVPacket* pkt, int64_t j) {
    const int64_t i = written_, delay = s_.dtsDelay;
    if (j < 0 || j >= fe_ - fs_ || i - j > delay) {
      result_.failure = "A video frame came out of its place in the segment";
      return AVERROR_INVALIDDATA;
    }
    const int64_t step = std::max<int64_t>(OutPts(1) - OutPts(0), 1);
    pkt->pts = OutPts(j);
    pkt->dts = i >= delay ? OutPts(i - delay) : OutPts(0) - (delay - i) * step;
    pkt->duration = OutPts(j + 1) - OutPts(j);
    int r = mux_.Write(pkt, outIndex_[size_t(s_.videoIndex)], x_.timeBase);
    if (r < 0) return r;
    ++written_;
    ShowProgress();
    return 0;
  }

  void ShowProgress() {
    const double t = x_.Seconds(size_t(fs_ + written_ - 1));
    const int64_t whole = TruncSeconds(t);
    if (whole == lastProgress_) return;
    lastProgress_ = whole;
    const double total = x_.Seconds(x_.frames.size());
    const double lo = x_.Seconds(size_t(fs_)), hi = x_.Seconds(size_t(fe_));
    const float fraction = edit_ ? float(hi > lo ? (t - lo) / (hi - lo) : 1) : float(total > 0 ? t / total : 1);
    ShowSegmentProgress(*job_.ui, whole, fraction, edit_, s_.fileSizeKB);
  }

  JobRecord& job_;
  const ContainerSource& s_;
  const ContainerIndex& x_;
  const int64_t fs_, fe_;
  const bool edit_;
  CutPlan plan_;
  InputPtr in_;
  SegmentMuxer mux_;
  std::vector<int> outIndex_;
  std::vector<int64_t> audioFrom_;  // Opus, Vorbis: the first packet start taken, before the segment's
  std::unique_ptr<RunCoder> head_, tail_;
  HeldCopies held_;
  bool firstGroupDone_ = false;  // past the copy's first group
  int64_t written_ = 0;
  bool started_ = false;
  bool afterRun_ = false;  // the last video packet written was re-encoded
  int64_t lastProgress_ = -1;
  ContainerSegmentResult result_;
  std::unique_ptr<TailWorker> tailWorker_;  // last: stopped before what it reads is gone
};

}  // namespace

ContainerSegmentResult WriteContainerSegment(JobRecord& job, const ContainerSource& source, const std::string& path,
                                             int64_t fs, int64_t fe, bool edit) {
  return SegmentWriter(job, source, fs, fe, edit).Run(path);
}

}  // namespace tess
