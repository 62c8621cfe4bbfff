#pragma once
// The size errors of a split's segments in one pass and in two, printed
// for the closing notes, the second pass's checked against its bounds.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tess::testing {

inline void ExpectTwoPassWithin(const std::vector<double>& one, const std::vector<double>& two, double under,
                                double over) {
  ASSERT_GE(two.size(), 2u);
  std::string text;
  for (double e : one) text += " " + std::to_string(e).substr(0, 5);
  text += " % one pass;";
  for (double e : two) text += " " + std::to_string(e).substr(0, 5);
  std::printf("[ two-pass ] segment size error:%s %% two passes\n", text.c_str());
  for (double e : two) {
    EXPECT_LE(e, over);
    EXPECT_GE(e, under);
  }
}

}  // namespace tess::testing
