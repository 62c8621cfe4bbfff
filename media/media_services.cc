#include "media/media_services.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tess {

bool IsDirectX8Available() {
  if (avformat_version() == 0 || avcodec_version() == 0) return false;
  return avcodec_find_decoder(AV_CODEC_ID_MPEG1VIDEO) != nullptr &&
         av_find_input_format("mpeg") != nullptr;
}

}  // namespace tess
