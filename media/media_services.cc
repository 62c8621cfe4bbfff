#include "media/media_services.h"

#include <dlfcn.h>

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/version.h>
#include <libavformat/version.h>
}

namespace tess {
namespace {

#define TESS_STR2(x) #x
#define TESS_STR(x) TESS_STR2(x)

// Loaded on demand, as the platform's media components were: a split or a
// rebuild never pays for mapping the media libraries at start-up.
void* OpenLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

}  // namespace

bool IsDirectX8Available() {
  static const bool available = [] {
    void* codec = OpenLibrary("libavcodec.so." TESS_STR(LIBAVCODEC_VERSION_MAJOR));
    void* format = OpenLibrary("libavformat.so." TESS_STR(LIBAVFORMAT_VERSION_MAJOR));
    if (!codec || !format) return false;
    // The MPEG-1 video decoder and the program stream demuxer must be there.
    using FindDecoder = const void* (*)(int);
    using FindInput = const void* (*)(const char*);
    auto findDecoder = reinterpret_cast<FindDecoder>(::dlsym(codec, "avcodec_find_decoder"));
    auto findInput = reinterpret_cast<FindInput>(::dlsym(format, "av_find_input_format"));
    if (!findDecoder || !findInput) return false;
    return findDecoder(AV_CODEC_ID_MPEG1VIDEO) != nullptr && findInput("mpeg") != nullptr;
  }();
  return available;
}

}  // namespace tess
