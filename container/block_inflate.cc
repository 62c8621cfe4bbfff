#include "container/block_inflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace tess {
namespace {

int ZlibInflate(uint8_t* dst, size_t& dstLen, const uint8_t* src, size_t srcLen) {
  uLongf n = static_cast<uLongf>(dstLen);
  const int z = uncompress(dst, &n, src, static_cast<uLong>(srcLen));
  dstLen = n;
  return z;
}

// A header zlib takes: deflate, a window of at most 32 KiB, no preset
// dictionary, and the check bits right.
bool PlainZlibHeader(const uint8_t* src, size_t srcLen) {
  return srcLen >= 2 && (src[0] & 0x0F) == 8 && (src[0] >> 4) <= 7 && (src[1] & 0x20) == 0 &&
         (src[0] * 256 + src[1]) % 31 == 0;
}

}  // namespace

int InflateBlock(Inflater inflater, uint8_t* dst, size_t& dstLen, const uint8_t* src, size_t srcLen) {
  if (inflater == Inflater::Zlib || !PlainZlibHeader(src, srcLen)) return ZlibInflate(dst, dstLen, src, srcLen);
  inflate_state s;
  isal_inflate_init(&s);
  s.next_in = const_cast<uint8_t*>(src);
  s.avail_in = static_cast<uint32_t>(srcLen);
  s.next_out = dst;
  s.avail_out = static_cast<uint32_t>(dstLen);
  s.crc_flag = ISAL_ZLIB;
  if (isal_inflate_stateless(&s) == ISAL_DECOMP_OK) {
    dstLen = s.total_out;
    return Z_OK;
  }
  // A damaged stream is rare: zlib tells what it found, in its own words.
  return ZlibInflate(dst, dstLen, src, srcLen);
}

}  // namespace tess
