#include "platform/file_util.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace tess {
namespace {

TEST(FindLast, FindsTheLastOccurrence) {
  EXPECT_EQ(FindLast("A.0000.SEG.0000.SEG", ".0000.SEG"), 10);
  EXPECT_EQ(FindLast("movie.mpg", ".0000.SEG"), -1);
}

TEST(KilobyteConversions, TruncateTowardZero) {
  EXPECT_EQ(BytesToKB(-1), 0);
  EXPECT_EQ(BytesToKB32(1023), 0u);
  EXPECT_EQ(KBToBytes(3), 3072);
}

}  // namespace
}  // namespace tess
