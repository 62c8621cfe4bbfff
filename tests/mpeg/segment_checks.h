#pragma once
// Checks on a finished smart split: structure of each segment and the
// source bytes given back once the added headers and end codes are removed.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/mpeg/mpeg_builder.h"

namespace tess::testing {

inline bool HasCode(const Bytes& d, size_t at, uint8_t code) {
  return at + 4 <= d.size() && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1 && d[at + 3] == code;
}

inline size_t FindCode(const Bytes& d, size_t from, uint8_t code) {
  for (size_t i = from; i + 4 <= d.size(); ++i)
    if (HasCode(d, i, code)) return i;
  return std::string::npos;
}

// seg (from offset segFrom) equals src[srcFrom, srcFrom + n) except that
// one GOP header may have gained its broken_link bit.
inline bool SameExceptBrokenLink(const Bytes& seg, size_t segFrom, const Bytes& src, size_t srcFrom, size_t n,
                                 int64_t* patchedGop = nullptr) {
  if (segFrom + n > seg.size() || srcFrom + n > src.size()) return false;
  if (patchedGop) *patchedGop = -1;
  int patched = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t a = seg[segFrom + i], b = src[srcFrom + i];
    if (a == b) continue;
    if ((a ^ b) != 0x20 || (b & 0x20) || i < 7 || !HasCode(src, srcFrom + i - 7, 0xB8) || ++patched > 1) return false;
    if (patchedGop) *patchedGop = int64_t(srcFrom + i - 7);
  }
  return true;
}

struct SplitCheck {
  bool ok = true;
  std::string why;
  std::vector<size_t> sourceStart;  // where each segment's data begins in the source
  std::vector<int64_t> patchedGop;  // source offset of the GOP given broken_link, or -1
};

// addedHeader: what every later segment starts with before the source bytes
// resume (VCD: the header packs; else empty). systemHeaderCopy: the bytes a
// cut without its own system header gets after the pack header.
inline SplitCheck CheckSegmentsGiveBackSource(const std::vector<Bytes>& segs, const Bytes& src, bool vcd,
                                              const Bytes& vcdHeader, const Bytes& systemHeaderCopy) {
  SplitCheck r;
  auto fail = [&](const std::string& w) {
    r.ok = false;
    r.why = w;
    return r;
  };
  size_t pos = 0;
  for (size_t k = 0; k < segs.size(); ++k) {
    const Bytes& s = segs[k];
    const bool last = k + 1 == segs.size();
    size_t body = s.size();
    if (!last) {
      if (body < 4 || !HasCode(s, body - 4, 0xB9)) return fail("segment " + std::to_string(k) + " lacks the end code");
      body -= 4;
    }
    r.sourceStart.push_back(pos);
    r.patchedGop.push_back(-1);
    int64_t* patched = &r.patchedGop.back();
    if (k == 0) {
      if (!SameExceptBrokenLink(s, 0, src, 0, body) || body > src.size()) return fail("segment 0 differs");
      pos = body;
      continue;
    }
    size_t from = 0;
    if (vcd) {
      if (body < vcdHeader.size() || !std::equal(vcdHeader.begin(), vcdHeader.end(), s.begin()))
        return fail("segment " + std::to_string(k) + " does not start with the VCD header packs");
      from = vcdHeader.size();
      if (!HasCode(s, from, 0xBA)) return fail("no pack after the VCD header");
      if (body - from > src.size() - pos || !SameExceptBrokenLink(s, from, src, pos, body - from, patched))
        return fail("segment " + std::to_string(k) + " differs from the source");
      pos += body - from;
      continue;
    }
    if (!HasCode(s, 0, 0xBA) || !HasCode(s, 12, 0xBB))
      return fail("segment " + std::to_string(k) + " lacks pack + system header");
    size_t rest = body - 12;
    if (pos + 12 > src.size()) return fail("segment " + std::to_string(k) + " runs past the source");
    bool own = rest <= src.size() - pos - 12 && std::equal(s.begin(), s.begin() + 12, src.begin() + pos) &&
               SameExceptBrokenLink(s, 12, src, pos + 12, rest, patched);
    if (own) {
      pos += body;
      continue;
    }
    size_t L = systemHeaderCopy.size();
    if (body < 12 + L || !std::equal(systemHeaderCopy.begin(), systemHeaderCopy.end(), s.begin() + 12))
      return fail("segment " + std::to_string(k) + " has neither its own nor the copied system header");
    size_t n = body - 12 - L;
    if (!std::equal(s.begin(), s.begin() + 12, src.begin() + pos) || n > src.size() - pos - 12 ||
        !SameExceptBrokenLink(s, 12 + L, src, pos + 12, n, patched))
      return fail("segment " + std::to_string(k) + " differs from the source after the system header copy");
    pos += 12 + n;
  }
  if (pos != src.size()) return fail("segments cover " + std::to_string(pos) + " of " + std::to_string(src.size()));
  return r;
}

}  // namespace tess::testing
