#pragma once
// Segment planning shared by the time-based smart split drivers: how long
// each segment is, where it stops, and when two-pass redoes it.

#include <cstdint>
#include <string>

#include "job/frontend.h"

namespace tess {

// The span of one segment: the whole duration when one segment holds the
// file, else the share of the duration that segmentBytes is of fileSize,
// times reduction (1 for none).
double PlanRenderSpan(int64_t segmentBytes, int64_t fileSize, double duration, double reduction = 1.0);

// start + span, at most duration.
double PlanStop(double start, double span, double duration);

// PlanStop, but the duration when less than two frames would be left after
// the stop: a piece that short is not written on its own, so the segment
// before takes it and no frame is lost.
double PlanStopTakingTail(double start, double span, double duration, double frameRate);

// How far the segment came out under the requested size, in whole percent
// truncated toward zero (negative: over it).
int64_t SizeDeviationPercent(int64_t segmentBytes, int64_t actualBytes);

// Two-pass redoes a segment that is not the last and came out at least 1 %
// too large or at least 6 % too small.
bool NeedsSecondPass(bool twoPass, double stop, double duration, int64_t deviationPercent);

// The span that would have given segmentBytes, times factor (1 for none).
double RefinedSpan(int64_t segmentBytes, double span, int64_t actualBytes, double factor = 1.0);

// The preview of the planned segment [start, stop), offered as the choice
// that stands unless the user moves it.
PreviewRequest TimedSegmentPreview(const std::string& sourcePath, int segmentIndex, double start, double stop,
                                   double frameRate, int pictureWidth, int pictureHeight);

// With editByFrame, start and stop are frame numbers: turns them into
// seconds. False, after telling the user, when the frame rate is unknown.
bool ClipFramesToSeconds(FrontEnd& ui, bool editByFrame, double frameRate, double& start, double& stop);

// A double as a whole number toward zero, 0 for NaN, clamped to int64_t
// (for log values and progress positions).
int64_t TruncSeconds(double v);

}  // namespace tess
