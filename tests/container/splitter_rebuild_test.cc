// Sets made by the splitter engine have the lengths worked out by hand, equal
// the hand-built ones byte for byte and rebuild bit-exact; the same sets
// rebuild through the terminal program.
#include <gtest/gtest.h>

#include <vector>

#include "app/core/worker.h"
#include "container/segment_rebuilder.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

struct SplitCase {
  bool compress, raid;
  uint32_t kb;
  bool compressible;
  size_t size;
  // File lengths worked out by hand: data segments, then parity. Empty where
  // zlib decides them (compressible data).
  std::vector<size_t> lengths;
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
    ApplyOutcome(job, splitter.Split(c.kb), ui);
  }
  if (!c.lengths.empty()) {
    for (size_t k = 0; k < c.lengths.size(); ++k)
      EXPECT_EQ(ReadFile(SegmentName(src, int64_t(k))).size(), c.lengths[k]) << "segment " << k;
    EXPECT_FALSE(PathExists(SegmentName(src, int64_t(c.lengths.size()))));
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

// Lengths: a segment of S = kb * 1024 bytes is a 1024-byte header, then
// blocks of at most F = min(1 MiB, S - 1024 - frame) source bytes, each after
// its frame (0 bytes plain, 4 with a CRC, 12 compressed). A read is cut
// short so the segment does not pass S; the segment closes once it reaches
// S. Random data does not shrink, so a compressed block stores its bytes.
INSTANTIATE_TEST_SUITE_P(
    Forms, SplitterRoundTrip,
    ::testing::Values(
        // F = 203776, one block a segment: 700000 = 3 * 203776 + 88672.
        SplitCase{false, false, 200, false, 700000, {204800, 204800, 204800, 1024 + 88672}},
        // F = 203772: 700000 = 3 * 203772 + 88684; parity as long as the longest.
        SplitCase{false, true, 200, false, 700000, {204800, 204800, 204800, 1024 + 4 + 88684, 204800}},
        // F = 1 MiB; the second read is cut to 1536000 - 1049604 - 4 = 486392,
        // so a segment holds 1534968: 4000000 = 2 * 1534968 + 930064.
        SplitCase{false, true, 1500, false, 4000000, {1536000, 1536000, 1024 + 4 + 930064, 1536000}},
        SplitCase{true, true, 200, true, 3000000, {}}, SplitCase{true, true, 1500, true, 9000000, {}},
        // F = 1 MiB; second read 1536000 - 1049612 - 12 = 486376, a segment
        // holds 1534952: 3300000 = 2 * 1534952 + 230096.
        SplitCase{true, false, 1500, false, 3300000, {1536000, 1536000, 1024 + 12 + 230096}},
        // F = 1049600 - 1028 = 1048572, one block a segment:
        // 3000000 = 2 * 1048572 + 902856.
        SplitCase{false, true, 1025, false, 3000000, {1049600, 1049600, 1024 + 4 + 902856, 1049600}}));

}  // namespace
}  // namespace tess::testing
