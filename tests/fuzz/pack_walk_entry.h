#pragma once
// Entry point over the program stream pack walker. The bytes walked whole
// and streamed in small blocks must give one walk, every offset it names
// must lie within the bytes and point at what it says, and a read error
// must end the walk with what came before it. Used by the libFuzzer target
// and the replay test.

#include <algorithm>
#include <cstdint>
#include <string>

#include "mpeg/byte_patterns.h"
#include "mpeg/pack_walker.h"

namespace tess::fuzzing {

// A reader over data that fails once failAt bytes have been delivered.
inline WalkReader MemoryReader(const uint8_t* data, size_t size, size_t& at, size_t failAt = SIZE_MAX) {
  return [data, size, &at, failAt](uint8_t* buf, size_t n) -> int64_t {
    if (at >= failAt) return -1;
    const size_t take = std::min({n, size - at, failAt - at});
    if (take) std::copy(data + at, data + at + take, buf);
    at += take;
    return static_cast<int64_t>(take);
  };
}

// "" when every offset of the walk lies within the size bytes of data and
// its packs and pictures stand where it says; else the first rule broken.
inline std::string CheckWalkOffsets(const PackWalk& w, const uint8_t* data, size_t size) {
  const auto in = [size](int64_t offset, int64_t length) {
    return offset >= 0 && length >= 0 && offset <= static_cast<int64_t>(size) - length;
  };
  for (size_t i = 0; i < w.packs.size(); ++i) {
    if (!in(w.packs[i], 4) || ReadBE32(data + w.packs[i]) != kPackStartCode) return "a pack outside the bytes";
    if (i > 0 && w.packs[i] <= w.packs[i - 1]) return "packs out of order";
  }
  for (size_t i = 0; i < w.pictures.size(); ++i) {
    const WalkedPicture& p = w.pictures[i];
    if (!in(p.offset, 4) || p.packOffset < 0 || p.packOffset > p.offset) return "a picture outside the bytes";
    if (i > 0 && (p.offset <= w.pictures[i - 1].offset || p.gop < w.pictures[i - 1].gop))
      return "pictures out of order";
  }
  for (const VideoPesEntry& e : w.packets) {
    if (!in(e.payloadOffset, e.payloadLength) || e.packOffset > e.payloadOffset) return "a packet outside the bytes";
    if (e.firstPicture >= static_cast<int>(w.pictures.size())) return "a packet names a missing picture";
  }
  return "";
}

inline std::string RunPackWalkCase(const uint8_t* data, size_t size) {
  size_t at = 0;
  PackWalk whole;
  if (!WalkProgramStream(MemoryReader(data, size, at), whole, std::max<size_t>(size, 1)))
    return "a read error without one";
  if (whole.end != static_cast<int64_t>(size)) return "the walk ended before the bytes";
  if (std::string why = CheckWalkOffsets(whole, data, size); !why.empty()) return why;
  // Blocks of a few bytes move every unit across the buffer's edge.
  const size_t block = 1 + (size ? data[size / 2] % 61 : 0);
  at = 0;
  PackWalk streamed;
  WalkProgramStream(MemoryReader(data, size, at), streamed, block);
  if (!(streamed == whole)) return "a streamed walk differs from the whole one";
  // A read error part way: the walk so far stays within what was read.
  const size_t failAt = size / 3;
  at = 0;
  PackWalk cut;
  if (WalkProgramStream(MemoryReader(data, size, at, failAt), cut, block)) return "a read error went unnoticed";
  if (cut.end > static_cast<int64_t>(failAt)) return "the walk claims bytes never read";
  return CheckWalkOffsets(cut, data, static_cast<size_t>(cut.end));
}

}  // namespace tess::fuzzing
