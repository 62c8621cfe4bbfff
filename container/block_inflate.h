#pragma once
// Inflating a compressed block's zlib stream. ISA-L does it by default;
// zlib's uncompress gives the same bytes and serves as a check of it.

#include <cstddef>
#include <cstdint>

namespace tess {

enum class Inflater : uint8_t { Isal, Zlib };

// Inflates the zlib stream of srcLen bytes at src into dst, which has room
// for dstLen bytes; dstLen becomes the bytes written. Returns what zlib's
// uncompress returns, whichever inflater runs: Z_OK, Z_DATA_ERROR (a
// damaged or incomplete stream, a wrong Adler-32) or Z_BUF_ERROR (more
// than dstLen bytes).
int InflateBlock(Inflater inflater, uint8_t* dst, size_t& dstLen, const uint8_t* src, size_t srcLen);

}  // namespace tess
