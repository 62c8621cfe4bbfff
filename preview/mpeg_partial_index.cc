// The partial picture index: a few stretches of the file walked on their
// own, each cut to whole GOPs, so that an answer about one position needs
// neither the whole file read nor a different answer.
#include <algorithm>
#include <cmath>
#include <limits>

#include "mpeg/byte_patterns.h"
#include "platform/file.h"
#include "preview/mpeg_picture_index.h"

namespace tess::preview {

namespace {

constexpr int kTries = 4;
constexpr size_t kProbe = size_t{1} << 18;  // bytes looked through for a pack at a time
constexpr int kChainedUnits = 64;

// A pack header at d[at], MPEG-1 or MPEG-2 with its marker bits, whose
// following units chain by their lengths up to the next pack header or
// the end code within the n bytes: a pack start code found inside a
// packet's payload almost never does.
bool PackChainAt(const uint8_t* d, size_t n, size_t at) {
  if (at + 14 > n || d[at] != 0 || d[at + 1] != 0 || d[at + 2] != 1 || d[at + 3] != 0xBA) return false;
  const uint8_t* p = d + at;
  size_t len = 0;
  if ((p[4] >> 4) == 2) {
    if (!(p[4] & 1) || !(p[6] & 1) || !(p[8] & 1) || !(p[9] & 0x80) || !(p[11] & 1)) return false;
    len = 12;
  } else if ((p[4] >> 6) == 1) {
    if (!(p[4] & 4) || !(p[6] & 4) || !(p[8] & 4) || !(p[9] & 1) || (p[12] & 3) != 3) return false;
    len = 14 + (p[13] & 7);
  } else {
    return false;
  }
  size_t pos = at + len;
  for (int k = 0; k < kChainedUnits; ++k) {
    if (pos + 6 > n || d[pos] != 0 || d[pos + 1] != 0 || d[pos + 2] != 1) return false;
    const uint8_t code = d[pos + 3];
    if (code == 0xBA || code == 0xB9) return true;
    if (code < 0xBB) return false;
    pos += 6 + ReadBE16(d + pos + 4);
  }
  return false;
}

// The first chained pack header at or after from and before limit; -1 when
// there is none or the file cannot be read.
int64_t FindPack(File& in, int64_t from, int64_t limit) {
  std::vector<uint8_t> buf(kProbe + 2 * PackWalker::kMaxUnit);
  for (int64_t at = std::max<int64_t>(from, 0); at < limit; at += static_cast<int64_t>(kProbe)) {
    const int64_t got = in.ReadAt(buf.data(), buf.size(), at);
    if (got <= 0) return -1;
    const size_t n = static_cast<size_t>(got);
    const size_t look = std::min<size_t>({n, kProbe, static_cast<size_t>(limit - at)});
    for (size_t i = 0; i < look; ++i)
      if (buf[i] == 0 && PackChainAt(buf.data(), n, i)) return at + static_cast<int64_t>(i);
  }
  return -1;
}

// Walks [begin, end) of in; false on a read error.
bool WalkStretch(File& in, int64_t begin, int64_t end, int videoId, PackWalk& walk) {
  int64_t at = begin;
  auto read = [&](uint8_t* buf, size_t n) -> int64_t {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - at));
    if (want == 0) return 0;
    const int64_t got = in.ReadAt(buf, want, at);
    if (got > 0) at += got;
    return got;
  };
  return WalkProgramStream(read, walk, size_t{1} << 20, begin, videoId);
}

int64_t EarliestTime(const std::vector<IndexedPicture>& pics) {
  return std::min_element(pics.begin(), pics.end(), [](const auto& a, const auto& b) { return a.time < b.time; })->time;
}

int64_t LatestTime(const std::vector<IndexedPicture>& pics) {
  return std::max_element(pics.begin(), pics.end(), [](const auto& a, const auto& b) { return a.time < b.time; })->time;
}

}  // namespace

// One stretch as walked, and what of it the partial index keeps: pictures
// of whole GOPs [k0, k1) timed as the whole index times them, and the
// packets [p0, p1) whose every picture is kept.
struct MpegPictureIndex::Walked {
  PackWalk walk;
  bool fromStart = false;
  bool toEnd = false;
  std::vector<IndexedPicture> timed;  // pictures k0..k1, times not yet from the origin
  size_t k0 = 0, k1 = 0, p0 = 0, p1 = 0;
  IndexStretch cover;

  // False when the stretch holds no whole GOP, or its first one has no
  // stamp to time it by.
  bool Keep(double frameRate);
  // A covered I-picture at or before t and one after t (or the file's end
  // behind the stretch).
  bool Brackets(int64_t from, int64_t to) const;
  // The cover holds offset and a picture at or after it.
  bool HoldsOffset(int64_t offset) const;
};

bool MpegPictureIndex::Walked::HoldsOffset(int64_t offset) const {
  if (offset < cover.coverBegin || offset >= cover.coverEnd) return false;
  // Past the file's last picture: the latest one answers.
  if (cover.coverEnd == std::numeric_limits<int64_t>::max()) return true;
  return std::any_of(timed.begin(), timed.end(),
                     [&](const IndexedPicture& p) { return p.packOffset >= offset && p.packOffset < cover.coverEnd; });
}

bool MpegPictureIndex::Walked::Keep(double frameRate) {
  const auto& pics = walk.pictures;
  if (pics.empty()) return false;
  // A fresh walk counts GOP headers from 0: pictures before the first one
  // it saw belong to a GOP begun before the stretch.
  k0 = 0;
  if (!fromStart)
    while (k0 < pics.size() && pics[k0].gop == 0) ++k0;
  k1 = pics.size();
  if (!toEnd)
    while (k1 > k0 && pics[k1 - 1].gop == pics.back().gop) --k1;
  if (k0 >= k1) return false;
  const std::vector<WalkedPicture> kept(pics.begin() + static_cast<long>(k0), pics.begin() + static_cast<long>(k1));
  if (!fromStart && !std::any_of(kept.begin(), kept.end(),
                                 [&](const WalkedPicture& p) { return p.gop == kept.front().gop && p.hasPts; }))
    return false;
  timed = TimePicturesFromStream(kept, frameRate);
  // The packets whose pictures all lie in [k0, k1), in one run.
  const auto& packets = walk.packets;
  size_t next = pics.size();  // pictures of packet j: [firstPicture, next)
  std::vector<size_t> ends(packets.size(), pics.size());
  for (size_t j = packets.size(); j-- > 0;) {
    ends[j] = next;
    if (packets[j].firstPicture >= 0) next = static_cast<size_t>(packets[j].firstPicture);
  }
  p0 = packets.size();
  p1 = packets.size();
  for (size_t j = 0; j < packets.size(); ++j) {
    const int f = packets[j].firstPicture;
    const bool inside = f < 0 ? p0 < packets.size() || fromStart : static_cast<size_t>(f) >= k0 && ends[j] <= k1;
    if (inside && p0 == packets.size()) p0 = j;
    if (!inside && p0 < packets.size()) {
      p1 = j;
      break;
    }
  }
  if (p0 >= p1) return false;
  cover.coverBegin = fromStart ? 0 : packets[p0].packOffset;
  if (p0 > 0 && packets[p0 - 1].packOffset == cover.coverBegin) ++cover.coverBegin;  // a pack shared with the cut
  cover.coverEnd = p1 == packets.size() && toEnd ? std::numeric_limits<int64_t>::max()
                   : p1 < packets.size()         ? packets[p1].packOffset
                                                 : packets[p1 - 1].packOffset;
  return cover.coverBegin < cover.coverEnd;
}

bool MpegPictureIndex::Walked::Brackets(int64_t from, int64_t to) const {
  bool before = fromStart, after = toEnd && cover.coverEnd == std::numeric_limits<int64_t>::max();
  for (const IndexedPicture& p : timed) {
    if (p.codingType != 1 || p.packOffset < cover.coverBegin || p.packOffset >= cover.coverEnd) continue;
    if (p.time <= from) before = true;
    if (p.time > to) after = true;
  }
  return before && after;
}

bool MpegPictureIndex::BuildAround(const std::string& path, double frameRate, int64_t from, int64_t to,
                                   const PartialIndexSizes& sizes) {
  File in = File::OpenRead(path, AccessHint::RandomAccess);
  std::vector<Walked> parts;
  const int64_t size = WalkEnds(in, frameRate, sizes, parts);
  if (size < 0) return false;
  Walked& head = parts[0];
  Walked& tail = parts[1];
  const int video = head.walk.videoId;
  // Times from here on count as the whole index counts them: from the
  // first picture, which the first stretch holds.
  const int64_t origin = EarliestTime(head.timed);
  const int64_t last = LatestTime(tail.timed);
  from = std::clamp(from, int64_t{0}, last - origin) + origin;
  to = std::clamp(to, int64_t{0}, last - origin) + origin;

  if (!head.Brackets(from, to) && !tail.Brackets(from, to)) {
    // Bytes for a time, from the two points known nearest it.
    std::vector<std::pair<int64_t, int64_t>> known = {{head.timed.back().time, head.timed.back().packOffset},
                                                      {tail.timed.front().time, tail.timed.front().packOffset}};
    bool found = false;
    for (int k = 0; k < kTries && !found; ++k) {
      std::sort(known.begin(), known.end());
      auto estimate = [&](int64_t t) {
        auto hi = std::lower_bound(known.begin(), known.end(), std::make_pair(t, int64_t{0}));
        if (hi == known.begin()) ++hi;
        if (hi == known.end()) --hi;
        const auto lo = hi - 1;
        const double rate = hi->first > lo->first ? static_cast<double>(hi->second - lo->second) /
                                                        static_cast<double>(hi->first - lo->first)
                                                  : 0.0;
        return std::make_pair(lo->second + static_cast<int64_t>(static_cast<double>(t - lo->first) * rate), rate);
      };
      const auto [a, rate] = estimate(from);
      // Two seconds and 64 KiB either side, doubled at every try.
      const int64_t pad = static_cast<int64_t>(std::max(2e7 * rate, 65536.0)) << k;
      const int64_t begin = a - pad, end = estimate(to).first + pad;
      // A stretch that would meet the first or the last one grows it instead.
      Walked w;
      w.fromStart = begin <= head.cover.coverEnd;
      w.toEnd = end >= tail.cover.coverBegin;
      if (w.fromStart && w.toEnd) return false;  // most of the file: the whole index is as quick
      const int64_t stop = w.toEnd ? size : end;
      const int64_t at = w.fromStart ? 0 : FindPack(in, begin, stop);
      if (at < 0 || !WalkStretch(in, at, stop, video, w.walk)) return false;
      if (!w.Keep(frameRate)) continue;
      known.emplace_back(w.timed.front().time, w.timed.front().packOffset);
      known.emplace_back(w.timed.back().time, w.timed.back().packOffset);
      found = w.Brackets(from, to);
      if (!found) continue;
      if (w.fromStart)
        head = std::move(w);
      else if (w.toEnd)
        tail = std::move(w);
      else
        parts.insert(parts.begin() + 1, std::move(w));
    }
    if (!found) return false;
  }
  if (Assemble(parts, origin)) return true;
  stretches_.clear();
  return false;
}

int64_t MpegPictureIndex::WalkEnds(File& in, double frameRate, const PartialIndexSizes& sizes,
                                   std::vector<Walked>& parts) {
  held_no_picture_ = false;
  stretches_.clear();
  ran_out_ = false;
  const int64_t size = in.IsOpen() ? in.Size() : -1;
  if (size < sizes.minFile || size < 2 * sizes.endBytes) return -1;
  parts.assign(2, Walked{});
  Walked& head = parts[0];
  head.fromStart = true;
  if (!WalkStretch(in, 0, sizes.endBytes, -1, head.walk) || !head.Keep(frameRate)) return -1;
  Walked& tail = parts[1];
  tail.toEnd = true;
  const int64_t tailAt = FindPack(in, size - sizes.endBytes, size);
  if (tailAt < 0 || !WalkStretch(in, tailAt, size, head.walk.videoId, tail.walk) || !tail.Keep(frameRate)) return -1;
  return LatestTime(tail.timed) > EarliestTime(head.timed) ? size : -1;
}

bool MpegPictureIndex::BuildAroundOffsets(const std::string& path, double frameRate, std::vector<int64_t> offsets,
                                          const PartialIndexSizes& sizes) {
  File in = File::OpenRead(path, AccessHint::RandomAccess);
  std::vector<Walked> parts;
  const int64_t size = WalkEnds(in, frameRate, sizes, parts);
  if (size < 0) return false;
  const int video = parts[0].walk.videoId;
  const int64_t origin = EarliestTime(parts[0].timed);
  // The file's bytes per 100-ns unit, from its two ends.
  const double rate =
      static_cast<double>(parts[1].timed.front().packOffset - parts[0].timed.back().packOffset) /
      static_cast<double>(std::max<int64_t>(parts[1].timed.front().time - parts[0].timed.back().time, 1));
  std::sort(offsets.begin(), offsets.end());
  std::vector<Walked> middle;
  for (size_t i = 0; i < offsets.size();) {
    auto held = [&](int64_t o) {
      return std::any_of(parts.begin(), parts.end(), [o](const Walked& w) { return w.HoldsOffset(o); }) ||
             std::any_of(middle.begin(), middle.end(), [o](const Walked& w) { return w.HoldsOffset(o); });
    };
    if (held(offsets[i])) {
      ++i;
      continue;
    }
    bool found = false;
    for (int k = 0; k < kTries && !found; ++k) {
      // Two seconds and 64 KiB either side, doubled at every try; offsets
      // closer than that share the stretch.
      const int64_t pad = static_cast<int64_t>(std::max(2e7 * rate, 65536.0)) << k;
      size_t j = i + 1;
      while (j < offsets.size() && offsets[j] - offsets[j - 1] < 2 * pad) ++j;
      Walked w;
      const int64_t begin = offsets[i] - pad, end = offsets[j - 1] + pad;
      w.fromStart = begin <= parts[0].cover.coverEnd;
      w.toEnd = end >= parts[1].cover.coverBegin;
      if (w.fromStart && w.toEnd) return false;  // most of the file: the whole index is as quick
      const int64_t stop = w.toEnd ? size : end;
      const int64_t at = w.fromStart ? 0 : FindPack(in, begin, stop);
      if (at < 0 || !WalkStretch(in, at, stop, video, w.walk)) return false;
      if (!w.Keep(frameRate) ||
          !std::all_of(offsets.begin() + static_cast<long>(i), offsets.begin() + static_cast<long>(j),
                       [&w](int64_t o) { return w.HoldsOffset(o); }))
        continue;
      found = true;
      i = j;
      if (w.fromStart)
        parts[0] = std::move(w);
      else if (w.toEnd)
        parts[1] = std::move(w);
      else
        middle.push_back(std::move(w));
    }
    if (!found) return false;
  }
  parts.insert(parts.begin() + 1, std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  if (Assemble(parts, origin)) return true;
  stretches_.clear();
  return false;
}

bool MpegPictureIndex::Assemble(std::vector<Walked>& parts, int64_t origin) {
  pictures_.clear();
  packets_.clear();
  packs_.clear();
  int64_t lastTime = std::numeric_limits<int64_t>::min();
  for (Walked& w : parts) {
    // Times that do not grow from stretch to stretch: the gaps between them
    // may hold anything.
    const auto [lo, hi] = std::minmax_element(w.timed.begin(), w.timed.end(),
                                              [](const auto& a, const auto& b) { return a.time < b.time; });
    if (lo->time <= lastTime) return false;
    lastTime = hi->time;
    const int base = static_cast<int>(pictures_.size());
    for (IndexedPicture p : w.timed) {
      p.time -= origin;
      pictures_.push_back(p);
    }
    for (size_t j = w.p0; j < w.p1; ++j) {
      VideoPesEntry e = w.walk.packets[j];
      if (e.firstPicture >= 0) e.firstPicture = base + e.firstPicture - static_cast<int>(w.k0);
      packets_.push_back(e);
    }
    packs_.insert(packs_.end(), w.walk.packs.begin(), w.walk.packs.end());
    stretches_.push_back(w.cover);
    end_ = w.walk.end;
  }
  origin_pts_ = std::llround(static_cast<double>(origin) * 9.0 / 1000.0);
  SortByTime();
  return true;
}

}  // namespace tess::preview
