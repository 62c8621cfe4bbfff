/*
 * Plans segments on the assumption that bytes are spread evenly over time: a span is estimated
 * from sizes, held within the duration, and rescaled from the size measured when two-pass asks for
 * it. The functions keep no state between calls.
 */
#include "media_core/smart_plan.h"

#include <algorithm>
#include <cmath>

namespace tess {

double PlanRenderSpan(int64_t segmentBytes, int64_t fileSize, double duration, double reduction) {
  if (segmentBytes >= fileSize) return duration;
  // 250 of 1000 bytes over 80 s gives 20 s, and a reduction of 0.95 makes it 19 s.
  return double(segmentBytes) * duration / double(fileSize) * reduction;
}

double PlanStop(double start, double span, double duration) { return std::min(start + span, duration); }

double PlanStopTakingTail(double start, double span, double duration, double frameRate) {
  const double stop = PlanStop(start, span, duration);
  // At 25 frames a second, a stop 0.05 s before the end leaves 1.25 frames, so the segment runs to
  // the duration.
  return (duration - stop) * frameRate < 2 ? duration : stop;
}

int64_t SizeDeviationPercent(int64_t segmentBytes, int64_t actualBytes) {
  if (segmentBytes <= 0) return 0;
  // 945 bytes for 1000 requested is 5.5 %, truncated to 5, which NeedsSecondPass still accepts.
  return int64_t(double(segmentBytes - actualBytes) / double(segmentBytes) * 100.0);
}

bool NeedsSecondPass(bool twoPass, double stop, double duration, int64_t deviationPercent) {
  return twoPass && stop < duration && (deviationPercent < 0 || deviationPercent > 5);
}

double RefinedSpan(int64_t segmentBytes, double span, int64_t actualBytes, double factor) {
  if (actualBytes <= 0) return span;
  // If 20 s gave 1250 bytes where 1000 were wanted, the new span is 16 s.
  return double(segmentBytes) * span / double(actualBytes) * factor;
}

PreviewRequest TimedSegmentPreview(const std::string& sourcePath, int segmentIndex, double start, double stop,
                                   double frameRate, int pictureWidth, int pictureHeight) {
  PreviewRequest req;
  req.pictureHeight = pictureHeight;
  req.pictureWidth = pictureWidth;
  req.segmentIndex = segmentIndex;
  req.sourcePath = sourcePath;
  req.startTime = start;
  req.stopTime = stop;
  req.frameRate = frameRate;
  req.chosenStart = start;
  req.chosenStop = stop;
  return req;
}

bool ClipFramesToSeconds(FrontEnd& ui, bool editByFrame, double frameRate, double& start, double& stop) {
  if (!editByFrame) return true;
  if (frameRate == 0.0) {
    ui.MessageBox("Video stream frame rate was not detected. /EDITFRAME option can not be used. ", Buttons::Ok,
                  Icon::Error);
    return false;
  }
  start *= 1.0 / frameRate;
  stop *= 1.0 / frameRate;
  return true;
}

int64_t TruncSeconds(double v) {
  if (std::isnan(v)) return 0;
  // Converting a double outside int64_t's range is undefined, so the limits sit just inside 2^63,
  // about 9.22e18.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}

}  // namespace tess
