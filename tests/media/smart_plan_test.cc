// The segment planning of the time-based smart splits: the span, the stop,
// and when two-pass redoes a segment.

#include "media_core/smart_plan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tess {
namespace {

TEST(SmartPlan, SpanIsTheSegmentsShareOfTheDuration) {
  EXPECT_DOUBLE_EQ(PlanRenderSpan(1000, 1000, 60.0), 60.0);  // one segment holds the file: no reduction
  EXPECT_DOUBLE_EQ(PlanRenderSpan(2000, 1000, 60.0, 0.85), 60.0);
  EXPECT_DOUBLE_EQ(PlanRenderSpan(250, 1000, 60.0), 15.0);
  EXPECT_DOUBLE_EQ(PlanRenderSpan(250, 1000, 60.0, 0.85), 12.75);
  EXPECT_DOUBLE_EQ(PlanStop(50.0, 15.0, 60.0), 60.0);
}

TEST(SmartPlan, ATailUnderTwoFramesJoinsTheSegmentBefore) {
  const struct {
    double start, span, stop;
  } cases[] = {
      {0, 1.0, 1.0},     // 25 frames left
      {0, 1.9, 1.9},     // two and a half frames left: a segment of their own
      {0, 1.95, 2.0},    // one and a quarter frames left
      {1.0, 0.99, 2.0},  // a quarter of a frame left
      {1.5, 1.0, 2.0},   // past the end
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(PlanStopTakingTail(c.start, c.span, 2.0, 25.0), c.stop) << c.span;
}

TEST(SmartPlan, TwoPassRedoesOnlySegmentsOffByWholePercents) {
  struct Case {
    int64_t actual;
    double stop;
    bool redo;
  } cases[] = {
      {100500, 30, false},  // 0.5 % too large truncates to 0
      {101000, 30, true},   // 1 % too large
      {95000, 30, false},   // 5 % too small
      {94000, 30, true},    // 6 % too small
      {150000, 60, false},  // the last segment is never redone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actual);
    const int64_t p = SizeDeviationPercent(100000, c.actual);
    EXPECT_EQ(NeedsSecondPass(true, c.stop, 60.0, p), c.redo);
    EXPECT_FALSE(NeedsSecondPass(false, c.stop, 60.0, p));
  }
  // The refined span is the one that would have hit the size, with no
  // further reduction unless the caller asks for one.
  EXPECT_DOUBLE_EQ(RefinedSpan(100000, 20.0, 125000), 16.0);
  EXPECT_DOUBLE_EQ(RefinedSpan(100000, 20.0, 125000, 0.95), 15.2);
}

TEST(SmartPlan, TruncSecondsNeverOverflows) {
  EXPECT_EQ(TruncSeconds(63.9), 63);
  EXPECT_EQ(TruncSeconds(-1.5), -1);
  EXPECT_EQ(TruncSeconds(std::nan("")), 0);
  EXPECT_EQ(TruncSeconds(1e300), INT64_MAX);
  EXPECT_EQ(TruncSeconds(-INFINITY), INT64_MIN);
}

}  // namespace
}  // namespace tess
