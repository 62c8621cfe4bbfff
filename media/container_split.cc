#include "media/container_split.h"

#include <vector>

#include "job/frontend.h"
#include "job/job_record.h"
#include "media/av_common.h"
#include "media_core/container_sniff.h"
#include "platform/file.h"

namespace tess {
namespace {

constexpr size_t kSniffBytes = 65536;

ContainerKind SniffFile(const std::string& path) {
  File f = File::OpenRead(path, AccessHint::Sequential);
  if (!f.IsOpen()) return ContainerKind::kNone;
  std::vector<uint8_t> buf(kSniffBytes);
  const int64_t got = f.Read(buf.data(), buf.size());
  f.Close();
  return got > 0 ? SniffContainer(buf.data(), size_t(got)) : ContainerKind::kNone;
}

const char* CodecName(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "H.264";
    case AV_CODEC_ID_HEVC: return "HEVC";
    case AV_CODEC_ID_VP8: return "VP8";
    case AV_CODEC_ID_VP9: return "VP9";
    case AV_CODEC_ID_AV1: return "AV1";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG-2";
    case AV_CODEC_ID_MPEG4: return "MPEG-4";
    default: break;
  }
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d ? d->name : "unknown";
}

std::string Refusal(ContainerKind kind, const std::string& what) {
  return "ERROR:\n\nThe Video File Smart Split cannot yet cut " + what + "this " + ContainerName(kind) +
         " file in its own container.\nNothing was written. The Standard and Raw Split modes split any file.";
}

Outcome Refuse(JobRecord& job, const std::string& text) {
  job.ui->MessageBox(text, Buttons::Ok, Icon::Error);
  MediaLog(job, text);
  return Outcome::Of(OutcomeKind::Refused);
}

// The first video stream, -1 when there is none.
int FirstVideo(const AVFormatContext* ctx) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return int(i);
  return -1;
}

}  // namespace

Outcome RunContainerSmartSplitJob(JobRecord& job, const std::string& sourcePath) {
  const ContainerKind kind = SniffFile(sourcePath);
  if (kind == ContainerKind::kNone || kind == ContainerKind::kMpegTs || kind == ContainerKind::kM2ts)
    return Refuse(job, Refusal(kind == ContainerKind::kNone ? ContainerKind::kMpegTs : kind, ""));
  int err = 0;
  InputPtr ctx = OpenMediaInput(sourcePath, &err);
  if (!ctx)
    return Refuse(job, std::string("ERROR:\n\nUnable to read the ") + ContainerName(kind) + " file:  " + sourcePath +
                           "  -  " + AvErrorText(err));
  const int vi = FirstVideo(ctx.get());
  if (vi < 0) return Refuse(job, Refusal(kind, "a file without video: "));
  const AVCodecID codec = ctx->streams[vi]->codecpar->codec_id;
  return Refuse(job, Refusal(kind, std::string(CodecName(codec)) + " video in "));
}

}  // namespace tess
