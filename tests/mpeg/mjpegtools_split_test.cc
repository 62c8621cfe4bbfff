// Smart split of MPEG-1 system streams written by mjpegtools, checked by
// ffmpeg's and mplayer's decoders.

#include <gtest/gtest.h>

#include "app/core/worker.h"
#include "media_core/media_services.h"
#include "mpeg/smart_split.h"
#include "tests/mpeg/mjpegtools_fixture.h"
#include "tests/mpeg/mpeg_test_env.h"
#include "tests/mpeg/segment_checks.h"

namespace tess::testing {
namespace {

#define REQUIRE_MJPEGTOOLS() \
  if (!HaveMjpegtools()) GTEST_SKIP() << "mjpegtools (mpeg2enc, mplex) is not installed"

size_t CountCode(const Bytes& d, uint8_t code) {
  size_t n = 0;
  for (size_t at = FindCode(d, 0, code); at != std::string::npos; at = FindCode(d, at + 4, code)) ++n;
  return n;
}

// Splits the stream into 1024 KB segments; their contents.
std::vector<Bytes> Split(MpegEnv& env, MjpegStream kind, Bytes& src) {
  std::string why;
  EXPECT_TRUE(MakeMjpegStream(kind, env.path, &why)) << why;
  src = ReadFile(env.path);
  env.job.segmentSizeKB = 1024;
  ApplyOutcome(env.job, SmartSplitFile(env.job, env.path, MediaLibrariesAvailable), env.ui);
  EXPECT_EQ(env.ui.messages(), std::vector<std::string>{}) << env.ui.Dump();
  std::vector<Bytes> segs;
  for (int n = 0; PathExists(env.Segment(n)); ++n) segs.push_back(ReadFile(env.Segment(n)));
  EXPECT_GE(segs.size(), 3u);
  return segs;
}

// One sequence header for the whole stream: each later segment gets it
// over the old picture bytes before its GOP, and the rest of those bytes
// become zeros, so that the header is followed by a start code. Every
// segment then decodes all of its pictures: together the source's, in
// order, each once.
TEST(SmartSplitMjpegtools, SingleSequenceHeaderSegmentsDecodeEveryPicture) {
  REQUIRE_MJPEGTOOLS();
  MpegEnv env;
  Bytes src;
  const std::vector<Bytes> segs = Split(env, MjpegStream::Generic, src);
  ASSERT_EQ(CountCode(src, 0xB3), 1u);
  const SplitCheck bytes = CheckSegmentsWithInsertedHeaders(segs, src);
  EXPECT_TRUE(bytes.ok) << bytes.why;

  const std::vector<std::string> source = FrameMd5s(env.path);
  ASSERT_GT(source.size(), 100u);
  std::vector<std::vector<std::string>> pictures;
  for (size_t k = 0; k < segs.size(); ++k) {
    const std::string name = env.Segment(int(k));
    SCOPED_TRACE(name);
    pictures.push_back(FrameMd5s(name));
    EXPECT_FALSE(pictures.back().empty());
    if (!HaveMplayer()) continue;
    const MplayerResult m = PlayWithMplayer(name);
    EXPECT_TRUE(m.ran) << m.text;
    EXPECT_FALSE(m.sequenceHeaderDamaged);
    // mplayer leaves out the picture whose tail lies past the cut.
    const int ffmpeg = int(pictures.back().size());
    EXPECT_GE(m.pictures, ffmpeg - (k + 1 < segs.size() ? 1 : 0));
    EXPECT_LE(m.pictures, ffmpeg);
  }
  // The picture cut at a segment's end is decoded from what that segment
  // holds of it; no picture lies whole between a cut's pack and its GOP.
  const PictureAccount a = AccountPictures(pictures, source, 1);
  EXPECT_TRUE(a.inOrder) << a.why;
  EXPECT_EQ(a.decoded, source.size());
  EXPECT_EQ(a.lost, 0u);
}

// A Video-CD's cuts carry their own sequence headers: nothing is inserted,
// and the segments are the header packs and the source's bytes, unchanged
// but for the broken links of open GOPs.
TEST(SmartSplitMjpegtools, VideoCdSegmentsKeepTheSourceBytes) {
  REQUIRE_MJPEGTOOLS();
  MpegEnv env;
  Bytes src;
  const std::vector<Bytes> segs = Split(env, MjpegStream::VideoCd, src);
  ASSERT_GT(CountCode(src, 0xB3), 10u);
  const SplitCheck c = CheckSegmentsGiveBackSource(segs, src, true, VcdHeaderPacks(src), Bytes());
  EXPECT_TRUE(c.ok) << c.why;
  for (size_t k = 0; k < segs.size(); ++k) EXPECT_FALSE(FrameMd5s(env.Segment(int(k))).empty()) << k;
}

}  // namespace
}  // namespace tess::testing
