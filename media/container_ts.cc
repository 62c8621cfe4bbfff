/*
 * Holds what the container route needs for MPEG transport and program streams: telling the kinds
 * apart, choosing a muxer, carrying the source's layout over and opening an MPEG-2 encoder. The
 * kind steers the first part, since WithProgramStream may turn kNone into kMpegPs and the cut,
 * extension and muxer checks then branch on it. CopyTransportLayout works on an output context
 * whose streams and muxer already exist, and leaves muxers other than mpegts untouched.
 * OpenMpeg2Encoder stands apart and builds its context from the source stream and the index. No
 * state is kept between calls.
 */
#include "media/container_ts.h"

#include <algorithm>

#include "job/job_record.h"
#include "media/container_encoder.h"
#include "media_core/mpeg2_video.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tess {
namespace {

// A refused option is logged and otherwise ignored, so the encoder still opens without it. The
// child search reaches the codec's private options as well as the context's own.
void SetOption(const JobRecord& job, void* obj, const char* name, const char* value) {
  const int r = av_opt_set(obj, name, value, AV_OPT_SEARCH_CHILDREN);
  if (r < 0) MediaLog(job, "OpenMpeg2Encoder:  av_opt_set " + std::string(name) + ": " + AvErrorText(r));
}

bool Interlaced(AVFieldOrder order) { return order != AV_FIELD_UNKNOWN && order != AV_FIELD_PROGRESSIVE; }

// The stream's buffer and peak rate, from the sequence header's fields.
const AVCPBProperties* CpbOf(const AVStream* st) {
  // The size test comes before the cast, so an entry too short for the struct is passed over. The
  // result points into the stream's side data and lives no longer than that.
  for (int k = 0; k < st->nb_side_data; ++k)
    if (st->side_data[k].type == AV_PKT_DATA_CPB_PROPERTIES && st->side_data[k].size >= int(sizeof(AVCPBProperties)))
      return reinterpret_cast<const AVCPBProperties*>(st->side_data[k].data);
  return nullptr;
}

}  // namespace

bool IsMpegContainer(ContainerKind kind) {
  return kind == ContainerKind::kMpegTs || kind == ContainerKind::kM2ts || kind == ContainerKind::kMpegPs;
}

// The bytes are sniffed only when no kind was found before; a kind already known is never
// overruled.
ContainerKind WithProgramStream(ContainerKind kind, const uint8_t* data, size_t size) {
  if (kind != ContainerKind::kNone) return kind;
  return SniffProgramStream(data, size).mpeg2 ? ContainerKind::kMpegPs : kind;
}

bool MpegContainerCuts(ContainerKind kind, const AVCodecParameters* par) {
  return par->codec_id == AV_CODEC_ID_MPEG2VIDEO ||
         (par->codec_id == AV_CODEC_ID_H264 && kind != ContainerKind::kMpegPs);
}

// A name without an extension fits either kind. The comparison is exact: "vob" fits kMpegPs, but
// not kMpegTs.
bool MpegExtensionFits(ContainerKind kind, const std::string& ext) {
  static const char* const ts[] = {"ts", "m2ts", "mts", "m2t", "tp", "trp", "mpegts"};
  static const char* const ps[] = {"mpg", "mpeg", "vob", "m2p", "ps", "mod", "vro"};
  if (ext.empty()) return true;
  const bool program = kind == ContainerKind::kMpegPs;
  for (const char* e : program ? std::vector<const char*>(std::begin(ps), std::end(ps))
                               : std::vector<const char*>(std::begin(ts), std::end(ts)))
    if (ext == e) return true;
  return false;
}

// M2TS gets mpegts too; its packet size is set by CopyTransportLayout.
const char* MpegMuxer(ContainerKind kind, bool navigationPacks) {
  if (kind != ContainerKind::kMpegPs) return "mpegts";
  return navigationPacks ? "dvd" : "vob";
}

int CopyTransportLayout(AVFormatContext* oc, const AVFormatContext* in, const std::vector<int>& outIndex, bool m2ts) {
  if (std::string(oc->oformat->name) != "mpegts") return 0;
  // The muxer takes a stream's id for its PID.
  for (unsigned i = 0; i < in->nb_streams && i < outIndex.size(); ++i)
    if (outIndex[i] >= 0 && in->streams[i]->id >= 16 && in->streams[i]->id < 0x1FFF)
      oc->streams[outIndex[i]]->id = in->streams[i]->id;
  // Stands for "no PMT PID seen"; the loop lowers it to the smallest one, so 0x100 and 0x20 give
  // 0x20.
  int pmt = 0x1FFF;
  // M2TS holds one programme: the muxer's own then.
  for (unsigned p = 0; p < in->nb_programs && !(m2ts && in->nb_programs > 1); ++p) {
    const AVProgram* from = in->programs[p];
    AVProgram* to = av_new_program(oc, from->id);
    if (!to) return AVERROR(ENOMEM);
    if (int r = av_dict_copy(&to->metadata, from->metadata, 0); r < 0) return r;
    for (unsigned k = 0; k < from->nb_stream_indexes; ++k)
      if (from->stream_index[k] < outIndex.size() && outIndex[from->stream_index[k]] >= 0)
        av_program_add_stream_index(oc, from->id, unsigned(outIndex[from->stream_index[k]]));
    if (from->pmt_pid > 0) pmt = std::min(pmt, from->pmt_pid);
  }
  // The muxer numbers the programmes' PMT PIDs on from the first.
  if (pmt >= 0x10 && pmt < 0x1FFF) av_opt_set_int(oc->priv_data, "mpegts_pmt_start_pid", pmt, 0);
  if (in->ts_id > 0) av_opt_set_int(oc->priv_data, "mpegts_transport_stream_id", in->ts_id, 0);
  if (m2ts) av_opt_set_int(oc->priv_data, "mpegts_m2ts_mode", 1, 0);
  return 0;
}

CodecPtr OpenMpeg2Encoder(const JobRecord& job, const AVStream* st, AVRational frameRate, const ContainerIndex& index) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  if (!codec) return nullptr;
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return nullptr;
  const AVCodecParameters* par = st->codecpar;
  SetUpAsSource(enc.get(), st, frameRate, index);
  if (par->profile >= 0) enc->profile = par->profile;
  // A run never refers outside itself, and so may stand anywhere.
  enc->flags |= AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_QSCALE;
  // The quality is in lambda units, so this is a fixed quantiser of 2.
  enc->global_quality = FF_QP2LAMBDA * 2;
  if (Interlaced(par->field_order)) enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  SetOption(job, enc.get(), "sc_threshold", "1000000000");
  if (par->bit_rate > 0) enc->bit_rate = par->bit_rate;
  // The encoder takes a buffer only with a peak rate.
  if (const AVCPBProperties* cpb = CpbOf(st); cpb && cpb->buffer_size > 0 && cpb->max_bitrate > 0) {
    // The context's field is an int, so a larger buffer is capped instead of wrapping.
    enc->rc_buffer_size = int(std::min<int64_t>(cpb->buffer_size, INT32_MAX));
    enc->rc_max_rate = cpb->max_bitrate;
  }
  const int r = avcodec_open2(enc.get(), codec, nullptr);
  if (r < 0) {
    MediaLog(job, "OpenMpeg2Encoder:  avcodec_open2: " + AvErrorText(r));
    return nullptr;
  }
  return enc;
}

}  // namespace tess
