/*
 * Turns a render position into the front end's progress bar and text lines.
 */
#include "media/segment_render.h"

#include <cstdio>

#include "job/frontend.h"

namespace tess {

void ShowSegmentProgress(FrontEnd& ui, int64_t t, float fraction, bool edit, int fileSizeKB) {
  ui.SetProgressPos(t);
  char buf[64];
  // The cast cuts the fraction off, so 0.999 shows as 99%.
  std::snprintf(buf, sizeof buf, "(%d%%)", int(fraction * 100));
  ui.SetPercentLine(buf);
  if (!edit) {
    std::snprintf(buf, sizeof buf, "%d  of  %d KB", int(float(fileSizeKB) * fraction), fileSizeKB);
    ui.SetAmountLine(buf);
  }
}

}  // namespace tess
