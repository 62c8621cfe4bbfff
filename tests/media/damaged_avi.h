#pragma once
// Small AVI sources made by ffmpeg and damaged as real files are: piped
// (no idx1), with an index cut short or pointing outside the file. The
// frames ffmpeg decodes from a file (DecodedFrames) come with them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/test_util.h"

namespace tess::testing {

// The ffmpeg command (without its output) for frames of a 176x144 test
// picture at 25 per second through codec.
inline std::vector<std::string> EncodeTestClip(int frames, const std::vector<std::string>& codec, bool piped) {
  std::vector<std::string> a = {"ffmpeg",    "-y",
                                "-v",        "error",
                                "-f",        "lavfi",
                                "-i",        "testsrc2=size=176x144:rate=25",
                                "-frames:v", std::to_string(frames)};
  a.insert(a.end(), codec.begin(), codec.end());
  // A file that cannot be seeked gets what a pipe gets: no idx1, and a
  // header whose lengths were never filled in.
  if (piped) a.insert(a.end(), {"-seekable", "0"});
  return a;
}

inline uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}
inline void PutLe32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The first place of a four-character tag at or after from, npos when none.
inline size_t FindTag(const std::vector<uint8_t>& d, const char* tag, size_t from = 0) {
  for (size_t i = from; i + 4 <= d.size(); ++i)
    if (std::memcmp(&d[i], tag, 4) == 0) return i;
  return std::string::npos;
}

// Keeps the first keep entries of idx1 only, or one pointed far past the
// end of the file (keep 0).
inline bool CutIndex(const std::string& path, size_t keep) {
  std::vector<uint8_t> d = ReadFile(path);
  size_t at = std::string::npos;
  for (size_t i = FindTag(d, "idx1", 12); i != std::string::npos; i = FindTag(d, "idx1", i + 1))
    if (i + 24 <= d.size()) at = i;
  if (at == std::string::npos) return false;
  const size_t entries = keep > 0 ? keep : 1;
  if (at + 8 + 16 * entries > d.size()) return false;
  d.resize(at + 8 + 16 * entries);
  PutLe32(d, at + 4, uint32_t(16 * entries));
  if (keep == 0) PutLe32(d, at + 16, 0x7fff0000u);
  PutLe32(d, 4, uint32_t(d.size() - 8));
  WriteFile(path, d);
  return true;
}

// Sets the size field of the nth video entry of idx1, as a damaged index
// may have it.
inline bool SetVideoEntrySize(const std::string& path, size_t nth, uint32_t size) {
  std::vector<uint8_t> d = ReadFile(path);
  size_t at = std::string::npos;
  for (size_t i = FindTag(d, "idx1", 12); i != std::string::npos; i = FindTag(d, "idx1", i + 1))
    if (i + 24 <= d.size()) at = i;
  if (at == std::string::npos) return false;
  for (size_t e = at + 8; e + 16 <= d.size(); e += 16) {
    if (std::memcmp(&d[e], "00d", 3) != 0 || nth-- > 0) continue;
    PutLe32(d, e + 12, size);
    WriteFile(path, d);
    return true;
  }
  return false;
}

}  // namespace tess::testing
