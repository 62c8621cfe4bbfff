/*
 * Moves a segment's bounds to frames marked idr, for streams that are only copied. Each candidate
 * end is tried with PlanContainerCut and stands only when the plan needs neither head nor tail, so
 * the start must be settled by KeyCutStart first.
 */
#include "media/container_keycut.h"

namespace tess {
namespace {

// Whether frames [fs, fe) copy with nothing to encode again.
bool CopiesWhole(const ContainerIndex& x, int64_t fs, int64_t fe) {
  const CutPlan p = PlanContainerCut(x, fs, fe);
  return p.ok && p.head.empty() && p.tail.empty();
}

}  // namespace

int64_t KeyCutStart(const ContainerIndex& x, int64_t fs) {
  for (int64_t i = fs; i >= 0; --i)
    if (x.frames[size_t(i)].idr) return i;
  return 0;
}

int64_t KeyCutEnd(const ContainerIndex& x, int64_t fs, int64_t fe, bool clip) {
  const int64_t n = int64_t(x.frames.size());
  if (fe >= n) return n;
  if (clip && fe > fs && CopiesWhole(x, fs, fe)) return fe;
  for (int64_t k = fe; k > fs; --k)
    if (x.frames[size_t(k)].idr && CopiesWhole(x, fs, k)) return k;
  // The segment grows instead: with resets at 0 and 250, fs 0 and fe 100 give 250 if [0, 250)
  // copies whole.
  for (int64_t k = fe + 1; k < n; ++k)
    if (x.frames[size_t(k)].idr && CopiesWhole(x, fs, k)) return k;
  return n;
}

std::string KeyCutWarning(const std::string& codec) {
  return "The Video File Smart Split cannot encode " + codec +
         " video again, so it cannot cut it between keyframes.\nEach segment starts at the keyframe before its "
         "planned start.";
}

}  // namespace tess
