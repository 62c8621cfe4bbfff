/*
 * Opens the encoder for a run that is encoded again, set up from the source stream's own
 * parameters and from what the packet index learnt of its frame order. OpenContainerEncoder picks
 * the encoder by codec and hands MPEG-2 to a function of its own. For the rest, SetUpAsSource
 * fills the context first, because the codec's own set-up then reads the B-frame limit and group
 * length back from it. All options must be in place before avcodec_open2. A refused option is only
 * logged, while an encoder that cannot be found or opened gives null.
 */
#include "media/container_encoder.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "job/job_record.h"
#include "media/container_meta.h"
#include "media/container_ts.h"
#include "media/container_vpx.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tess {
namespace {

const char* ProfileName(int profile) {
  // The mask drops the constrained flag, so constrained baseline still matches baseline. Intra
  // profiles take the name of their general profile, and an unknown profile ends up as high.
  switch (profile & ~FF_PROFILE_H264_CONSTRAINED) {
    case FF_PROFILE_H264_BASELINE: return "baseline";
    case FF_PROFILE_H264_MAIN: return "main";
    case FF_PROFILE_H264_HIGH_10:
    case FF_PROFILE_H264_HIGH_10_INTRA: return "high10";
    case FF_PROFILE_H264_HIGH_422:
    case FF_PROFILE_H264_HIGH_422_INTRA: return "high422";
    case FF_PROFILE_H264_HIGH_444_PREDICTIVE:
    case FF_PROFILE_H264_HIGH_444_INTRA: return "high444";
    default: return "high";
  }
}

// A fixed count, not the CPUs': libx264 and libx265 give the same bytes
// for the same threads on any machine, and four are what a few frames of
// a run keep busy.
constexpr int kEncoderThreads = 4;

// Frame threads: a run is re-encoded while the job waits. The default
// preset: a faster one makes the runs larger than the sizes the two-pass
// plan learnt. No scene cuts, so each run holds one keyframe, at its start.
void SetUpX264(const JobRecord& job, AVCodecContext* enc, const AVCodecParameters* par, const ContainerIndex& index,
               int parameterSetId) {
  SetContainerEncoderOption(job, enc, "profile", ProfileName(par->profile));
  SetContainerEncoderOption(job, enc, "crf", "16");
  char params[200];
  // B-frames serve as references only if the source reorders by two or more and two B-frames in a
  // row are allowed: a longest run of 3 with a reorder of 1 still gives "none".
  std::snprintf(params, sizeof params,
                "sps-id=%d:bframes=%d:b-pyramid=%s:open-gop=0:scenecut=0:threads=%d:sliced-threads=0", parameterSetId,
                enc->max_b_frames, index.reorder >= 2 && enc->max_b_frames >= 2 ? "normal" : "none", kEncoderThreads);
  SetContainerEncoderOption(job, enc, "x264-params", params);
}

// Each keyframe carries its parameter sets unless the probe asks for them
// in extradata; libx265 cannot choose their ids.
void SetUpX265(const JobRecord& job, AVCodecContext* enc, const AVCodecParameters* par, const ContainerIndex& index,
               bool globalHeader, const std::string& hdr) {
  // For other profiles the option stays unset and the choice is left to the encoder.
  if (par->profile == FF_PROFILE_HEVC_MAIN_10) SetContainerEncoderOption(job, enc, "profile", "main10");
  SetContainerEncoderOption(job, enc, "preset", "superfast");
  SetContainerEncoderOption(job, enc, "crf", "16");
  char params[240];
  std::snprintf(params, sizeof params,
                "bframes=%d:b-pyramid=%d:open-gop=0:scenecut=0:keyint=%d:min-keyint=1:repeat-headers=%d:"
                "frame-threads=%d:pools=%d:lookahead-slices=0:log-level=error",
                enc->max_b_frames, index.reorder >= 2 && enc->max_b_frames >= 2 ? 1 : 0, enc->gop_size,
                globalHeader ? 0 : 1, kEncoderThreads, kEncoderThreads);
  // hdr follows "log-level=error" directly, so unless empty it must begin with a colon. It is
  // joined outside the buffer, so its length cannot truncate the params.
  SetContainerEncoderOption(job, enc, "x265-params", (params + hdr).c_str());
}

}  // namespace

// Sets an option private to the encoder. On failure the encoder keeps its own value and the
// opening goes on.
void SetContainerEncoderOption(const JobRecord& job, AVCodecContext* enc, const char* name, const char* value) {
  const int r = av_opt_set(enc->priv_data, name, value, 0);
  if (r < 0) MediaLog(job, "OpenContainerEncoder:  av_opt_set " + std::string(name) + ": " + AvErrorText(r));
}

bool EncoderTakes(const AVCodec* codec, AVPixelFormat format) {
  if (!codec) return false;
  // A codec without a format list states no limits, so it counts as taking the format.
  if (!codec->pix_fmts) return true;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == format) return true;
  return false;
}

// Tries 1 to 31 first and 0 last: {0, 1} gives 2, {1..31} gives 0, and -1 means all 32 are taken.
int FreeParameterSetId(const std::vector<int>& used) {
  for (int id = 1; id < 32; ++id)
    if (std::find(used.begin(), used.end(), id) == used.end()) return id;
  return std::find(used.begin(), used.end(), 0) == used.end() ? 0 : -1;
}

void SetUpAsSource(AVCodecContext* enc, const AVStream* st, AVRational frameRate, const ContainerIndex& index) {
  const AVCodecParameters* par = st->codecpar;
  enc->width = par->width;
  enc->height = par->height;
  enc->pix_fmt = AVPixelFormat(par->format);
  // The stream's aspect ratio wins over the codec parameters' unless its numerator is 0, which
  // means unknown.
  enc->sample_aspect_ratio = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  // One tick is one frame: 30000/1001 frames a second gives a time base of 1001/30000.
  enc->time_base = av_inv_q(frameRate);
  enc->framerate = frameRate;
  enc->color_range = par->color_range;
  enc->color_primaries = par->color_primaries;
  enc->color_trc = par->color_trc;
  enc->colorspace = par->color_space;
  enc->chroma_sample_location = par->chroma_location;
  SetFieldOrder(enc, par->field_order);
  // An unknown level is negative and must not reach the encoder as a real one.
  if (par->level > 0) enc->level = par->level;
  enc->gop_size = std::max(index.gop, 1);
  // 16 is the most consecutive B-frames libx264 accepts, so a source run of 20 is cut to 16.
  enc->max_b_frames = std::min(index.maxBRun, 16);
  enc->thread_count = 1;
}

// Only libx264 uses parameterSetId, and first matters only to HEVC, for its HDR parameters. The
// caller must check for null.
CodecPtr OpenContainerEncoder(const JobRecord& job, const AVStream* st, AVRational frameRate,
                              const ContainerIndex& index, int parameterSetId, bool globalHeader,
                              const AVFrame* first) {
  if (st->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO) return OpenMpeg2Encoder(job, st, frameRate, index);
  const bool hevc = st->codecpar->codec_id == AV_CODEC_ID_HEVC;
  const bool whole = IsWholeFrameCodec(st->codecpar->codec_id);
  const char* name = whole ? WholeFrameEncoderName(st->codecpar) : hevc ? "libx265" : "libx264";
  const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
  if (!codec) return nullptr;
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return nullptr;
  const AVCodecParameters* par = st->codecpar;
  SetUpAsSource(enc.get(), st, frameRate, index);
  if (globalHeader) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (whole)
    SetUpWholeFrameEncoder(job, enc.get(), st, index);
  else if (hevc)
    SetUpX265(job, enc.get(), par, index, globalHeader, X265HdrParams(st, first));
  else
    SetUpX264(job, enc.get(), par, index, parameterSetId);
  const int r = avcodec_open2(enc.get(), codec, nullptr);
  if (r < 0) {
    MediaLog(job, "OpenContainerEncoder:  avcodec_open2: " + AvErrorText(r));
    return nullptr;
  }
  return enc;
}

}  // namespace tess
