/*
 * Carries field order and HDR metadata over to an encoder. SetFieldOrder writes straight into the
 * codec context, while X265HdrParams looks up each kind of side data and turns what it finds into
 * parameter text for the caller to append.
 */
#include "media/container_meta.h"

#include <cinttypes>
#include <cstdio>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace tess {
namespace {

// The side data of one type: the stream's, else the frame's.
const uint8_t* SideData(const AVStream* st, AVPacketSideDataType stream, const AVFrame* first,
                        AVFrameSideDataType frame, size_t want) {
  // An entry smaller than want is passed over, since the callers cast the bytes to a struct of
  // that size.
  for (int i = 0; i < st->nb_side_data; ++i)
    if (st->side_data[i].type == stream && st->side_data[i].size >= want) return st->side_data[i].data;
  const AVFrameSideData* sd = first ? av_frame_get_side_data(first, frame) : nullptr;
  return sd && sd->size >= want ? sd->data : nullptr;
}

// In the units of the SEI message: chromaticity in 1/50000, luminance in
// 1/10000 cd/m2.
int64_t Units(AVRational q, int64_t scale) { return q.den > 0 ? av_rescale(q.num, scale, q.den) : 0; }

}  // namespace

void SetFieldOrder(AVCodecContext* enc, AVFieldOrder order) {
  enc->field_order = order;
  // For a progressive or unknown order the flags stay as they were.
  if (order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT)
    enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
}

std::string X265HdrParams(const AVStream* st, const AVFrame* first) {
  std::string out;
  const auto* md = reinterpret_cast<const AVMasteringDisplayMetadata*>(
      SideData(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, first, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA,
               sizeof(AVMasteringDisplayMetadata)));
  // The parameter states primaries and luminance together, so with either missing the whole entry
  // is left out.
  if (md && md->has_primaries && md->has_luminance) {
    // x265 orders the primaries green, blue, red; FFmpeg red, green, blue.
    const AVRational(*p)[2] = md->display_primaries;
    char buf[200];
    // A green x of 13250/50000 prints as 13250 and a peak of 1000/1 cd/m2 as 10000000; a fraction
    // without a positive denominator prints as 0.
    std::snprintf(buf, sizeof buf,
                  ":master-display=G(%" PRId64 ",%" PRId64 ")B(%" PRId64 ",%" PRId64 ")R(%" PRId64 ",%" PRId64
                  ")WP(%" PRId64 ",%" PRId64 ")L(%" PRId64 ",%" PRId64 ")",
                  Units(p[1][0], 50000), Units(p[1][1], 50000), Units(p[2][0], 50000), Units(p[2][1], 50000),
                  Units(p[0][0], 50000), Units(p[0][1], 50000), Units(md->white_point[0], 50000),
                  Units(md->white_point[1], 50000), Units(md->max_luminance, 10000), Units(md->min_luminance, 10000));
    out += buf;
  }
  const auto* cll = reinterpret_cast<const AVContentLightMetadata*>(SideData(
      st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, first, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
  // Independent of the mastering display: either parameter may appear without the other.
  if (cll) out += ":max-cll=" + std::to_string(cll->MaxCLL) + "," + std::to_string(cll->MaxFALL);
  return out;
}

}  // namespace tess
