/*
 * Cuts source bytes into numbered segments in memory, puts the totals in the leading headers, adds
 * XOR parity where asked and writes the set to disk. A segment is a 1024-byte header followed by
 * blocks, and its header is filled in when it closes, from the running MD5 of the source so far.
 * The totals must go in before parity is computed, because parity covers the header bytes too.
 * Three small editors alter a file on disk by reading it whole, changing it and writing it back.
 */
#pragma once
// Builds segment sets by hand from the format, independently of the
// splitter, so the rebuild is tested against sets another copy of the
// program could have made.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "container/raid_recovery.h"
#include "container/segment_format.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct HandSet {
  std::string basePath;
  int n = 0;                                // data segments
  std::vector<std::string> names;           // data segments, then parity when made
  std::vector<std::vector<uint8_t>> files;  // contents, same order
  bool hasParity = false;
};

// Segments of source bytes data, split as a standard split with
// segmentSizeKB, compress and raid would. Files are written beside
// basePath. makeParity false with raid keeps the set marked HF_NO_PARITY.
inline HandSet BuildHandSet(const std::string& basePath, const std::vector<uint8_t>& data, uint32_t segmentSizeKB,
                            bool compress, bool raid, bool makeParity = true) {
  const int64_t s = int64_t(segmentSizeKB) * 1024;
  const int64_t h = 1024;
  const int64_t v = compress ? 12 : raid ? 4 : 0;
  // Largest source read for one block: 1 MiB, or in a smaller segment what fits beside the header
  // and one frame. For 200 KB with raid that is 204800 - 1024 - 4 = 203772.
  const int64_t f = s >= 1048576 ? 1048576 : s - h - v;
  Md5 running;
  std::vector<std::vector<uint8_t>> segs(1, std::vector<uint8_t>(1024, 0));
  std::vector<uint8_t> z(CompressBoundOf(size_t(f)));

  auto closeSegment = [&](std::vector<uint8_t>& seg) {
    IndexHeader hd;
    hd.SetMagicCurrent();
    hd.SetVersion(4.0f);
    hd.SetTotalKB(uint32_t(data.size() / 1024));
    uint8_t d[16];
    running.Peek(d);
    hd.SetRunningDigest(d);
    hd.SetSourcePath(basePath);
    hd.SetSegmentLength(seg.size());
    hd.SetFlags((compress ? HF_COMPRESSED : 0) | (raid ? HF_RAID : 0));
    // Comes after the other setters so that the CRC matches the finished header.
    hd.UpdateCrc();
    std::copy(hd.bytes, hd.bytes + 1024, seg.begin());
  };

  int64_t l = h;
  int64_t e = std::min<int64_t>(f, std::max<int64_t>(0, s - l - v));
  size_t pos = 0;
  for (;;) {
    int64_t got = std::min<int64_t>(e, int64_t(data.size() - pos));
    const uint8_t* chunk = data.data() + pos;
    pos += size_t(got);
    // Data that ends exactly on a planned read gives got == e, so another round with got 0 follows
    // and may leave a header-only last segment.
    bool eos = got < e;
    std::vector<uint8_t>& seg = segs.back();
    if (got > 0) {
      running.Update(chunk, size_t(got));
      uint8_t fr[12];
      if (compress) {
        uLongf c = uLongf(z.size());
        compress2(z.data(), &c, chunk, uLong(got), 1);
        // The frame keeps zlib's size c even when the block did not shrink and is stored raw;
        // comparing the two lengths tells a reader which form follows.
        CompressedFrame cf{uint32_t(got), uint32_t(c), 0};
        const uint8_t* payload = int64_t(c) < got ? z.data() : chunk;
        size_t plen = int64_t(c) < got ? size_t(c) : size_t(got);
        cf.blockCrc = Crc32(payload, plen);
        cf.Store(fr);
        seg.insert(seg.end(), fr, fr + 12);
        seg.insert(seg.end(), payload, payload + plen);
        l += int64_t(plen) + 12;
      } else if (raid) {
        StoreLE32(fr, Crc32(chunk, size_t(got)));
        seg.insert(seg.end(), fr, fr + 4);
        seg.insert(seg.end(), chunk, chunk + got);
        l += got + 4;
      } else {
        seg.insert(seg.end(), chunk, chunk + got);
        l += got;
      }
    }
    if (eos) break;
    // Here e is still the size planned for the read just done. A read cut below 30% of f closes
    // the segment even if compression left room in it.
    if (l / 1024 >= int64_t(segmentSizeKB) || 0.3 * double(f) > double(e)) {
      closeSegment(segs.back());
      segs.emplace_back(1024, 0);
      l = h;
      e = f;
    }
    if (v + e + l > s) e = std::max<int64_t>(0, s - l - v);
  }
  closeSegment(segs.back());

  HandSet set;
  set.basePath = basePath;
  set.n = int(segs.size());
  uint8_t fileDigest[16];
  running.Peek(fileDigest);
  // The segment count and the whole-file digest are known only now, so they are patched into the
  // first two headers, whose CRC must then be redone.
  for (int k = 0; k < std::min(2, set.n); ++k) {
    IndexHeader hd;
    std::copy(segs[k].begin(), segs[k].begin() + 1024, hd.bytes);
    hd.SetFileDigest(fileDigest);
    hd.SetSegmentCount(uint32_t(set.n));
    if (raid && !makeParity) hd.SetFlags(hd.Flags() | HF_NO_PARITY);
    hd.UpdateCrc();
    std::copy(hd.bytes, hd.bytes + 1024, segs[k].begin());
  }
  if (raid && makeParity && set.n >= 2) {
    size_t m = 0;
    for (auto& sg : segs) m = std::max(m, sg.size());
    // Shorter segments count as padded with zeros, so parity is as long as the longest one.
    std::vector<uint8_t> parity(m, 0);
    for (auto& sg : segs)
      for (size_t k = 0; k < sg.size(); ++k) parity[k] ^= sg[k];
    segs.push_back(std::move(parity));
    set.hasParity = true;
  }
  for (size_t k = 0; k < segs.size(); ++k) {
    set.names.push_back(SegmentName(basePath, int64_t(k)));
    WriteFile(set.names.back(), segs[k]);
  }
  set.files = std::move(segs);
  return set;
}

// Rewrites the header of file with change applied and its CRC recomputed.
template <typename Fn>
inline void EditHeader(const std::string& path, Fn change, bool fixCrc = true) {
  std::vector<uint8_t> bytes = ReadFile(path);
  IndexHeader hd;
  std::copy(bytes.begin(), bytes.begin() + 1024, hd.bytes);
  change(hd);
  // With fixCrc false the old CRC stays, which gives a header that no longer matches its checksum.
  if (fixCrc) hd.UpdateCrc();
  std::copy(hd.bytes, hd.bytes + 1024, bytes.begin());
  WriteFile(path, bytes);
}

inline void FlipByte(const std::string& path, size_t offset, uint8_t mask = 0x5A) {
  std::vector<uint8_t> bytes = ReadFile(path);
  // at() throws on an offset past the end; a second flip with the same mask restores the byte.
  bytes.at(offset) ^= mask;
  WriteFile(path, bytes);
}

inline void Truncate(const std::string& path, size_t length) {
  std::vector<uint8_t> bytes = ReadFile(path);
  bytes.resize(length);
  WriteFile(path, bytes);
}

}  // namespace tess::testing
