#include "media/container_index.h"

#include <algorithm>
#include <limits>

#include "media/smart_cut.h"

namespace tess {
namespace {

int64_t Duration(const ContainerIndex& x, size_t i) {
  const auto& f = x.frames;
  if (i + 1 < f.size()) return f[i + 1].pts - f[i].pts;
  if (f[i].duration > 0) return f[i].duration;
  return f.size() > 1 ? f[i].pts - f[i - 1].pts : 1;
}

// The last place a decoder may begin shown at or before frame i, -1 when
// none.
int64_t ResetAtOrBefore(const ContainerIndex& x, int64_t i) {
  for (; i >= 0; --i)
    if (x.frames[size_t(i)].idr || x.frames[size_t(i)].entry) return i;
  return -1;
}

// One past the latest decode position among display frames [lo, hi).
int64_t DecodeEnd(const ContainerIndex& x, int64_t lo, int64_t hi) {
  int64_t end = 0;
  for (int64_t i = lo; i < hi; ++i) end = std::max(end, x.frames[size_t(i)].decode + 1);
  return end;
}

bool Fail(CutPlan& p, const char* why) {
  p.ok = false;
  p.why = why;
  return false;
}

// Frames [fs, hi) again from the last reset before fs.
bool PlanRun(const ContainerIndex& x, int64_t fs, int64_t hi, CutRun& run, CutPlan& p) {
  const int64_t k0 = ResetAtOrBefore(x, fs);
  if (k0 < 0) return Fail(p, "No keyframe was found at or before the start of the segment");
  run = {fs, hi, x.frames[size_t(k0)].decode, DecodeEnd(x, fs, hi)};
  return true;
}

// From the last reset g before fe, the packets whose frames show as one
// unbroken range on from what the copy that opened at k shows before g,
// all before fe: they are copied. Leading pictures of k (shown before it)
// are passed over; those of a later g are copied with the group before.
// The last frame copied; *end is one past its packet.
int64_t CopyableFromLastReset(const ContainerIndex& x, int64_t k, int64_t g, int64_t fe, int64_t* end) {
  int64_t before = k - 1;
  for (int64_t d = x.frames[size_t(k)].decode; d < x.frames[size_t(g)].decode; ++d)
    before = std::max(before, x.displayOfDecode[size_t(d)]);
  std::vector<int64_t> shown, at;
  const int64_t n = int64_t(x.frames.size());
  for (int64_t d = x.frames[size_t(g)].decode; d < n && x.displayOfDecode[size_t(d)] < fe; ++d) {
    if (x.displayOfDecode[size_t(d)] < k) continue;
    shown.push_back(x.displayOfDecode[size_t(d)]);
    at.push_back(d);
  }
  const size_t count = CopyableHeldCount(shown, before);
  *end = count ? at[count - 1] + 1 : x.frames[size_t(g)].decode;
  return before + int64_t(count);
}

}  // namespace

double ContainerIndex::Seconds(size_t i) const {
  if (frames.empty()) return 0;
  const int64_t t = i < frames.size() ? frames[i].pts : frames.back().pts + Duration(*this, frames.size() - 1);
  return double(t - frames[size_t(shownFrom)].pts) * av_q2d(timeBase);
}

int64_t ContainerIndex::DisplayOf(int64_t pts) const {
  auto it =
      std::lower_bound(frames.begin(), frames.end(), pts, [](const ContainerFrame& f, int64_t t) { return f.pts < t; });
  return it != frames.end() && it->pts == pts ? int64_t(it - frames.begin()) : -1;
}

size_t ContainerIndex::FirstAtOrAfter(double t) const {
  // A little slack, so that a time read back from a frame finds it.
  const double slack = 1e-9;
  size_t lo = 0, hi = frames.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (Seconds(mid) + slack < t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool FinishIndex(ContainerIndex& x, std::string* why) {
  auto& f = x.frames;
  int64_t maxPts = std::numeric_limits<int64_t>::min();
  int run = 0;
  for (const ContainerFrame& c : f) {
    run = c.pts < maxPts ? run + 1 : 0;
    x.maxBRun = std::max(x.maxBRun, run);
    maxPts = std::max(maxPts, c.pts);
  }
  std::stable_sort(f.begin(), f.end(), [](const ContainerFrame& a, const ContainerFrame& b) { return a.pts < b.pts; });
  x.displayOfDecode.assign(f.size(), -1);
  int64_t lastReset = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0 && f[i].pts == f[i - 1].pts) {
      *why = "Two video frames of the source have the same time stamp";
      return false;
    }
    if (f[i].hidden && int64_t(i) != x.shownFrom++) {
      *why = "A video frame the source's edit list hides shows after one it shows";
      return false;
    }
    x.displayOfDecode[size_t(f[i].decode)] = int64_t(i);
    x.reorder = std::max(x.reorder, f[i].decode - int64_t(i));
    if (f[i].idr) {
      x.gop = std::max<int>(x.gop, int(int64_t(i) - lastReset));
      lastReset = int64_t(i);
    }
  }
  x.gop = std::max<int>(x.gop, int(int64_t(f.size()) - lastReset));
  if (x.shownFrom == int64_t(f.size())) {
    *why = "The source's edit list hides every video frame";
    return false;
  }
  return true;
}

int64_t CutPlan::firstPacket() const {
  int64_t first = copyTo > copyFrom ? copyFrom : std::numeric_limits<int64_t>::max();
  if (!head.empty()) first = std::min(first, head.from);
  if (!tail.empty()) first = std::min(first, tail.from);
  return first;
}

int64_t CutPlan::endPacket() const {
  int64_t end = copyTo;
  if (!head.empty()) end = std::max(end, head.to);
  if (!tail.empty()) end = std::max(end, tail.to);
  return end;
}

CutPlan PlanContainerCut(const ContainerIndex& x, int64_t fs, int64_t fe) {
  CutPlan p;
  const int64_t n = int64_t(x.frames.size());
  fe = std::min(fe, n);
  if (fs < 0 || fs >= fe) {
    Fail(p, "The segment holds no frames");
    return p;
  }
  int64_t k = fs;
  while (k < fe && !x.frames[size_t(k)].idr) ++k;
  if (k == fe) {  // no reset inside: all of it again
    p.ok = PlanRun(x, fs, fe, p.head, p);
    return p;
  }
  if (k > fs && !PlanRun(x, fs, k, p.head, p)) return p;
  int64_t g = fe - 1;
  while (!x.frames[size_t(g)].idr) --g;
  const int64_t last = CopyableFromLastReset(x, k, g, fe, &p.copyTo);  // the last frame copied
  p.copyFrom = x.frames[size_t(k)].decode;
  // What is copied must show as [k, last] and nothing else; k's leading
  // pictures, shown before it, are left to the head or the segment before.
  int64_t copied = 0;
  for (int64_t d = p.copyFrom; d < p.copyTo; ++d) {
    const int64_t shown = x.displayOfDecode[size_t(d)];
    if (shown < k) {
      ++p.leading;
      continue;
    }
    if (shown > last) {
      Fail(p, "The frames between two keyframes of the source show outside them");
      return p;
    }
    ++copied;
  }
  p.copyShownFrom = k;
  p.copyLast = last;
  if (copied != last - k + 1) {
    Fail(p, "The frames between two keyframes of the source show outside them");
    return p;
  }
  if (last + 1 < fe && !PlanRun(x, last + 1, fe, p.tail, p)) return p;
  p.ok = true;
  return p;
}

}  // namespace tess
