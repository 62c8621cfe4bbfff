// Sets made by the splitter engine equal the hand-built ones byte for byte
// and rebuild bit-exact; the same sets rebuild through the terminal program.
#include <gtest/gtest.h>

#include "app/core/worker.h"
#include "job/job_record.h"
#include "container/segment_rebuilder.h"
#include "container/segment_splitter.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

struct SplitCase {
  bool compress, raid;
  uint32_t kb;
  bool compressible;
  size_t size;
};

class SplitterRoundTrip : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterRoundTrip, SplitterSetEqualsHandSetAndRebuilds) {
  const SplitCase c = GetParam();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "clip.bin";
  auto data = c.compressible ? CompressibleBytes(c.size, 5) : RandomBytes(c.size, 5);
  WriteFile(src, data);
  HandSet hand = BuildHandSet(src, data, c.kb, c.compress, c.raid);
  for (const auto& n : hand.names) DeleteFile(n);

  JobRecord job;
  ScriptedFrontEnd ui;
  job.ui = &ui;
  job.CreateRAIDSegments.value = c.raid;
  job.CompressSegments.value = c.compress;
  {
    CSegmentSplitter splitter(job);
    splitter.sourcePath = src;
    ApplyOutcome(job, splitter.Split(c.kb));
  }
  for (size_t k = 0; k < hand.names.size(); ++k) {
    SCOPED_TRACE(hand.names[k]);
    ASSERT_TRUE(PathExists(hand.names[k])) << ui.Dump();
    EXPECT_TRUE(ReadFile(hand.names[k]) == hand.files[k]);
  }
  EXPECT_FALSE(PathExists(SegmentName(src, int64_t(hand.names.size()))));

  ScriptedFrontEnd ui2;
  job.ui = &ui2;
  const std::string out = dir / "rebuilt.bin";
  {
    CSegmentRebuilder r(job, out);
    r.Rebuild(src);
    EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui2.Dump();
  }
  EXPECT_TRUE(ReadFile(out) == data);
}

INSTANTIATE_TEST_SUITE_P(Forms, SplitterRoundTrip,
                         ::testing::Values(SplitCase{false, false, 200, false, 700000},
                                           SplitCase{false, true, 200, false, 700000},
                                           SplitCase{false, true, 1500, false, 4000000},
                                           SplitCase{true, true, 200, true, 3000000},
                                           SplitCase{true, true, 1500, true, 9000000},
                                           SplitCase{true, false, 1500, false, 3300000},
                                           SplitCase{false, true, 1025, false, 3000000}));

}  // namespace
}  // namespace tess::testing
