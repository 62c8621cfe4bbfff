// The bytes an AVI segment of N frames takes, counted before it is written:
// the count agrees with what the Type-1 writer writes, across its RIFFs,
// and the plan takes the most frames that fit, near 4 GiB too.

#include "media_core/avi_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/dv_riff_writer.h"
#include "platform/file_util.h"
#include "tests/support/test_util.h"

namespace tess {
namespace {

using testing::TempDir;

constexpr int64_t kPalFrame = 144000;
constexpr int64_t kNtscFrame = 120000;

// 48 kHz stereo PCM beside 25 frames a second, in chunks of 4096 bytes.
FrameChunks Type2Pal() { return {kPalFrame, {{7680.0, 7680.0 / 4096}}}; }

TEST(AviLayout, CountIsWhatTheType1WriterWrites) {
  TempDir dir;
  const std::string path = dir / "x.avi";
  // Odd frame sizes get a pad byte; a small RIFF limit, several RIFFs.
  for (const size_t frame : {1000u, 1001u, 4097u}) {
    for (const int64_t limit : {int64_t(16384), int64_t(40000), CType1AviWriter::kRiffLimit}) {
      for (const int frames : {1, 2, 3, 9, 40}) {
        SCOPED_TRACE(::testing::Message() << frame << " bytes, limit " << limit << ", " << frames << " frames");
        CType1AviWriter w(limit);
        ASSERT_TRUE(w.Open(path, {}));
        const std::vector<uint8_t> bytes(frame, 0x5a);
        AviSizeCounter counter(CType1AviWriter::Layout(limit));
        for (int i = 0; i < frames; ++i) {
          ASSERT_TRUE(w.AddFrame(bytes.data(), bytes.size()));
          counter.Add(0, int64_t(frame));
        }
        const int riffs = w.riffCount();
        ASSERT_TRUE(w.Finish());
        EXPECT_EQ(GetFileSize64(path).value, counter.FinishedBytes());
        EXPECT_EQ(riffs, counter.riffCount());
        EXPECT_EQ(counter.FinishedBytes(), SegmentBytes(CType1AviWriter::Layout(limit), {int64_t(frame), {}}, frames));
      }
    }
  }
}

// libavformat's muxer indexes one RIFF in idx1 alone, several with an
// 'ix##' per stream in each, and passes its limit by one chunk.
TEST(AviLayout, MuxerRiffsAddStreamIndexes) {
  AviLayout l;
  l.headerBytes = 1000;
  l.streams = 2;
  l.riffLimit = 10000;
  l.riffs = AviLayout::Riffs::CloseAfterLimit;
  AviSizeCounter c(l);
  c.Add(0, 4000);
  c.Add(1, 999);
  EXPECT_EQ(c.FinishedBytes(), 1000 + 4008 + 1008 + 8 + 2 * 16);
  c.Add(0, 4000);  // the RIFF holds 10016 bytes past its size field: the next chunk opens an AVIX
  EXPECT_EQ(c.riffCount(), 1);
  c.Add(1, 10);
  EXPECT_EQ(c.riffCount(), 2);
  const int64_t first = 1000 + 4008 + 1008 + 4008 + (32 + 2 * 8) + (32 + 8) + 8 + 3 * 16;
  EXPECT_EQ(c.FinishedBytes(), first + 24 + 18 + 32 + 32 + 8);
}

TEST(AviLayout, PlanTakesTheMostFramesThatFit) {
  AviLayout muxer;
  muxer.headerBytes = 9982;
  muxer.streams = 2;
  muxer.riffs = AviLayout::Riffs::CloseAfterLimit;
  const int64_t fat32 = (int64_t(4) << 30) - 1;
  struct Case {
    const char* name;
    AviLayout layout;
    FrameChunks chunks;
    int64_t limit;
  } cases[] = {
      {"type1_pal_1000k", CType1AviWriter::Layout(), {kPalFrame, {}}, 1024000},
      {"type1_ntsc_5000k", CType1AviWriter::Layout(), {kNtscFrame, {}}, int64_t(5000) * 1024},
      {"type1_pal_4g", CType1AviWriter::Layout(), {kPalFrame, {}}, int64_t(4) << 30},
      {"type1_pal_fat32", CType1AviWriter::Layout(), {kPalFrame, {}}, fat32},
      {"type2_pal_5000k", muxer, Type2Pal(), int64_t(5000) * 1024},
      {"type2_pal_fat32", muxer, Type2Pal(), fat32},
      {"rgb_cif_1200m", muxer, {304128, {{3528.0, 0.5}}}, 1200LL << 20},
      {"too_small_for_one", CType1AviWriter::Layout(), {kPalFrame, {}}, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = FramesThatFit(c.layout, c.chunks, c.limit, 1 << 30);
    ASSERT_GE(n, 1);
    if (n > 1 || SegmentBytes(c.layout, c.chunks, 1) <= c.limit) {
      EXPECT_LE(SegmentBytes(c.layout, c.chunks, n), c.limit);
    }
    EXPECT_GT(SegmentBytes(c.layout, c.chunks, n + 1), c.limit);
    // Not more than a frame (and its audio) under the size.
    const int64_t frame = SegmentBytes(c.layout, c.chunks, n + 1) - SegmentBytes(c.layout, c.chunks, n);
    if (n > 1) {
      EXPECT_LT(c.limit - SegmentBytes(c.layout, c.chunks, n), frame);
    }
    // A source shorter than the plan is planned whole.
    EXPECT_EQ(FramesThatFit(c.layout, c.chunks, c.limit, std::min<int64_t>(n, 3)), std::min<int64_t>(n, 3));
  }
}

// The file of the report: 4.75 GB of Type-1 PAL planned at 4 GiB, every
// segment under the FAT32 limit and every frame in one of them.
TEST(AviLayout, FourGibSplitOfALargeType1FileStaysUnderTheLimit) {
  const AviLayout l = CType1AviWriter::Layout();
  const FrameChunks f{kPalFrame, {}};
  const int64_t limit = (int64_t(4) << 30) - 1;
  const int64_t total = int64_t(4.75e9) / kPalFrame;
  int64_t planned = 0;
  std::vector<int64_t> sizes;
  while (planned < total) {
    const int64_t n = FramesThatFit(l, f, limit, total - planned);
    sizes.push_back(SegmentBytes(l, f, n));
    planned += n;
  }
  EXPECT_EQ(planned, total);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_LE(sizes[0], limit);
  EXPECT_GT(sizes[0], limit - kPalFrame - 8);
}

}  // namespace
}  // namespace tess
