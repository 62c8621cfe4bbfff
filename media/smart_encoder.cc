/*
 * Builds and opens an FFmpeg encoder whose settings follow the source, so that re-encoded frames
 * can stand beside copied ones. The general fields come from the first frame and the source's
 * rate; a branch on the codec id then sets B-frames, quality and coding tools. All of it happens
 * before the codec is opened, because the encoder reads these fields while opening.
 * SetUpMpeg4Tools also works alone, on a context whose B-frame limit is already set. Nothing is
 * kept between calls.
 */
#include "media/smart_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "job/job_record.h"
#include "media/render_errors.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tess {
namespace {

// A quantiser, multiplied by FF_QP2LAMBDA (118) where it is used: 2 becomes a global_quality of
// 236.
constexpr int kQuality = 2;

// The natural-order position of each coefficient of the zigzag scan.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// In the encoder's own memory: the context frees it.
uint16_t* NaturalMatrix(const uint16_t* zigzag) {
  auto* m = static_cast<uint16_t*>(av_malloc(64 * sizeof(uint16_t)));
  // Scan entry 2, for instance, goes to natural position 8, the start of the second row. A failed
  // allocation returns null, so the context's matrix field stays null.
  if (m)
    for (int k = 0; k < 64; ++k) m[kZigzag[k]] = zigzag[k];
  return m;
}

// An option the encoder does not know leaves its default; the log says so.
void SetOption(const JobRecord& job, AVCodecContext* enc, const char* name, const char* value) {
  const int r = av_opt_set(enc->priv_data, name, value, 0);
  if (r < 0) MediaLog(job, "OpenVideoEncoder:  av_opt_set " + std::string(name) + ": " + AvErrorText(r));
}

void SetOption(const JobRecord& job, AVCodecContext* enc, const char* name, int64_t value) {
  const int r = av_opt_set_int(enc->priv_data, name, value, 0);
  if (r < 0) MediaLog(job, "OpenVideoEncoder:  av_opt_set_int " + std::string(name) + ": " + AvErrorText(r));
}

// The frame's own format when the encoder takes it, else its first.
AVPixelFormat EncoderFormat(const AVCodec* codec, AVPixelFormat format) {
  // With no list declared, the frame's format is passed on and avcodec_open2 has the last word.
  if (!codec->pix_fmts) return format;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == format) return format;
  return codec->pix_fmts[0];
}

void SetUpMpeg4(const JobRecord& job, AVCodecContext* enc, const VideoSource& source) {
  // A longest run of 6 is held to 4, and no run gives 0. This comes before the tools are set, as
  // they may raise that 0 to 1.
  enc->max_b_frames = source.maxBRun() > 0 ? std::min(source.maxBRun(), 4) : 0;
  SetUpMpeg4Tools(job, enc, source.vol(), source.fps());
}

void SetUpH264(const JobRecord& job, AVCodecContext* enc, const VideoSource& source) {
  const int64_t reorder = source.reorder();
  // The reorder delay sets the floor and the longest B run may raise it, up to 16: reorder 2 with
  // a run of 2 gives 3, reorder 1 with a run of 5 gives 5. From reorder 2 on, the pyramid below
  // lets B-frames be references, which is what gives x264 a delay of two frames.
  const int b = reorder <= 0 ? 0 : std::max(reorder >= 2 ? 3 : 1, std::min(source.maxBRun(), 16));
  enc->max_b_frames = b;
  SetOption(job, enc, "crf", "16");
  // One thread, no sliced or lookahead threads of its own: the same source
  // and options give the same bytes on any machine.
  char params[160];
  std::snprintf(params, sizeof params,
                "bframes=%d:b-pyramid=%s:scenecut=0:threads=1:sliced-threads=0:lookahead-threads=1", b,
                reorder >= 2 ? "normal" : "none");
  SetOption(job, enc, "x264-params", params);
}

}  // namespace

void SetUpMpeg4Tools(const JobRecord& job, AVCodecContext* enc, const Mpeg4Vol& vol, double fps) {
  if (vol.valid) {
    // The encoder derives its own low_delay flag from max_b_frames, so a VOL that states low_delay
    // 0 needs at least one B-frame allowed.
    if (vol.lowDelaySet && !vol.lowDelay && enc->max_b_frames == 0) enc->max_b_frames = 1;
    // Clock ticks per frame: 30000 at 29.97003 fps gives 1001, hence a time base of 1001/30000,
    // still one unit per frame. When the result is not whole, as with 1000 at 23.976 (about 41.7),
    // the time base already in the context stays.
    const double ticks = vol.timeIncrementResolution / fps;
    const int64_t k = std::llround(ticks);
    if (k >= 1 && std::fabs(ticks - double(k)) < 1e-3) enc->time_base = AVRational{int(k), vol.timeIncrementResolution};
    if (vol.quarterPel) enc->flags |= AV_CODEC_FLAG_QPEL;
    if (vol.interlaced) enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    if (vol.mpegQuant) {
      SetOption(job, enc, "mpeg_quant", 1);
      if (vol.hasIntraMatrix) enc->intra_matrix = NaturalMatrix(vol.intraMatrix);
      if (vol.hasInterMatrix) enc->inter_matrix = NaturalMatrix(vol.interMatrix);
    }
  }
  enc->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
  enc->global_quality = FF_QP2LAMBDA * kQuality;
}

CodecPtr OpenVideoEncoder(const JobRecord& job, const AVCodec* codec, const VideoSource& source, const AVFrame* first,
                          AVPixelFormat& format, bool* openFailed) {
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return nullptr;
  enc->width = first->width;
  enc->height = first->height;
  enc->sample_aspect_ratio = first->sample_aspect_ratio;
  format = EncoderFormat(codec, AVPixelFormat(first->format));
  enc->pix_fmt = format;
  enc->time_base = av_inv_q(source.frameRate());
  enc->framerate = source.frameRate();
  enc->gop_size = 100000;  // one keyframe per run, at its start
  enc->thread_count = 1;
  enc->bit_rate = source.stream()->codecpar->bit_rate;
  switch (codec->id) {
    case AV_CODEC_ID_MPEG4: SetUpMpeg4(job, enc.get(), source); break;
    case AV_CODEC_ID_H264: SetUpH264(job, enc.get(), source); break;
    default:
      enc->max_b_frames = 0;
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      enc->global_quality = FF_QP2LAMBDA * kQuality;
      break;
  }
  const int r = avcodec_open2(enc.get(), codec, nullptr);
  // The flag is set here alone, so a null from the failed allocation above leaves it untouched.
  // Returning null also frees the context.
  if (r < 0) {
    *openFailed = true;
    LogRenderError(r, "Unable to open the " + std::string(codec->name) + " encoder: " + AvErrorText(r), codec->name);
    return nullptr;
  }
  return enc;
}

}  // namespace tess
