#pragma once
// Checks on a finished smart split: structure of each segment and the
// source bytes given back once the added headers and end codes are removed.

#include <algorithm>
#include <cstddef>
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

// The source's first system header, with its stream entries.
inline Bytes FirstSystemHeader(const Bytes& d) {
  size_t sh = FindCode(d, 0, 0xBB);
  size_t e = sh + 12;
  while (e + 3 <= d.size() && (d[e] & 0x80)) e += 3;
  return Bytes(d.begin() + std::ptrdiff_t(sh), d.begin() + std::ptrdiff_t(e));
}

// A Video-CD's two packs that carry its system headers.
inline Bytes VcdHeaderPacks(const Bytes& d) {
  Bytes out;
  size_t sh = 0;
  for (int i = 0; i < 2; ++i) {
    sh = FindCode(d, sh + (i ? 1 : 0), 0xBB);
    size_t start = 0;
    for (size_t p = FindCode(d, 0, 0xBA); p < sh; p = FindCode(d, p + 1, 0xBA)) start = p;
    size_t end = FindCode(d, sh + 1, 0xBA);
    out.insert(out.end(), d.begin() + std::ptrdiff_t(start), d.begin() + std::ptrdiff_t(end));
  }
  return out;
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
    bool own = rest <= src.size() - pos - 12 &&
               std::equal(s.begin(), s.begin() + 12, src.begin() + std::ptrdiff_t(pos)) &&
               SameExceptBrokenLink(s, 12, src, pos + 12, rest, patched);
    if (own) {
      pos += body;
      continue;
    }
    size_t L = systemHeaderCopy.size();
    if (body < 12 + L || !std::equal(systemHeaderCopy.begin(), systemHeaderCopy.end(), s.begin() + 12))
      return fail("segment " + std::to_string(k) + " has neither its own nor the copied system header");
    size_t n = body - 12 - L;
    if (!std::equal(s.begin(), s.begin() + 12, src.begin() + std::ptrdiff_t(pos)) || n > src.size() - pos - 12 ||
        !SameExceptBrokenLink(s, 12 + L, src, pos + 12, n, patched))
      return fail("segment " + std::to_string(k) + " differs from the source after the system header copy");
    pos += 12 + n;
  }
  if (pos != src.size()) return fail("segments cover " + std::to_string(pos) + " of " + std::to_string(src.size()));
  return r;
}

// For a source with a single sequence header: segment 0 is the source's
// start; every later one is the source's bytes from its cut on (after the
// system header copy when the cut has none), except that the bytes from the
// video packet's payload start to the GOP hold the source's sequence header
// and then zeros, and an open GOP has its broken link set. Sizes and
// offsets are the source's.
inline SplitCheck CheckSegmentsWithInsertedHeaders(const std::vector<Bytes>& segs, const Bytes& src) {
  SplitCheck r;
  auto fail = [&](const std::string& w) {
    r.ok = false;
    r.why = w;
    return r;
  };
  const size_t seq = FindCode(src, 0, 0xB3);
  size_t seqEnd = seq == std::string::npos ? seq : seq + 4;
  while (seqEnd + 3 <= src.size() && !(src[seqEnd] == 0 && src[seqEnd + 1] == 0 && src[seqEnd + 2] == 1)) ++seqEnd;
  if (seq == std::string::npos || seqEnd + 3 > src.size()) return fail("the source has no sequence header");
  const Bytes header(src.begin() + std::ptrdiff_t(seq), src.begin() + std::ptrdiff_t(seqEnd));
  const Bytes systemHeader = FirstSystemHeader(src);
  size_t pos = 0;
  for (size_t k = 0; k < segs.size(); ++k) {
    const Bytes& s = segs[k];
    const std::string name = "segment " + std::to_string(k);
    const bool last = k + 1 == segs.size();
    if (!last && (s.size() < 4 || !HasCode(s, s.size() - 4, 0xB9))) return fail(name + " lacks the end code");
    const size_t body = last ? s.size() : s.size() - 4;
    r.sourceStart.push_back(pos);
    const bool copied = k > 0 && pos + 16 <= src.size() && !HasCode(src, pos + 12, 0xBB);
    const size_t added = copied ? systemHeader.size() : 0;
    if (body < added || body - added > src.size() - pos) return fail(name + " runs past the source");
    Bytes want(src.begin() + std::ptrdiff_t(pos), src.begin() + std::ptrdiff_t(pos + body - added));
    if (k > 0) {
      if (want.size() < 12) return fail(name + " is shorter than a pack header");
      if (copied) want.insert(want.begin() + 12, systemHeader.begin(), systemHeader.end());
      const size_t h = FindCode(s, 0, 0xB3), g = FindCode(s, 0, 0xB8);
      if (h == std::string::npos || g == std::string::npos || h + header.size() > g || g + 8 > body)
        return fail(name + " lacks a sequence header before its GOP");
      std::copy(header.begin(), header.end(), want.begin() + std::ptrdiff_t(h));
      std::fill(want.begin() + std::ptrdiff_t(h + header.size()), want.begin() + std::ptrdiff_t(g), uint8_t(0));
      if (!(want[g + 7] & 0x40)) want[g + 7] |= 0x20;
    }
    if (!std::equal(want.begin(), want.end(), s.begin()))
      return fail(name + " differs from the source beyond the inserted header");
    pos += body - added;
  }
  if (pos != src.size()) return fail("segments cover " + std::to_string(pos) + " of " + std::to_string(src.size()));
  return r;
}

}  // namespace tess::testing
