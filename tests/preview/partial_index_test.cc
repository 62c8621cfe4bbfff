// The partial MPEG-1 picture index: stretches at the ends and around one
// position hold the whole index's pictures, packets and answers, and a
// question that needs more says so instead of answering.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "preview/frame_scan.h"
#include "preview/lazy_mpeg_index.h"
#include "preview/mpeg_picture_index.h"
#include "preview/preview_source.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/preview/preview_fixtures.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::preview {
namespace {

struct NoProgress : ScanProgress {
  void ShowPosition(int64_t) override {}
  bool Poll() override { return false; }
};

// Stretches of 64 KiB at the ends, so that a file of a few MB has gaps.
const PartialIndexSizes kSmall{65536, 0};

struct Clip {
  const char* name;
  std::vector<std::string> args;
};

// 40 s with sound: 25 fps in GOPs of 12 with B-pictures, and 29.97 fps in
// GOPs of 15 without them.
std::vector<Clip> Clips() {
  auto clip = [](const char* rate, const char* gop, const char* bf) {
    return std::vector<std::string>{"-f",   "lavfi", "-i",   std::string("testsrc=size=160x120:rate=") + rate,
                                    "-f",   "lavfi", "-i",   "sine=frequency=440:sample_rate=22050",
                                    "-t",   "40",    "-c:v", "mpeg1video",
                                    "-g",   gop,     "-bf",  bf,
                                    "-b:v", "400k",  "-c:a", "mp2",
                                    "-b:a", "64k",   "-f",   "mpeg"};
  };
  return {{"b-pictures.mpg", clip("25", "12", "2")}, {"ip.mpg", clip("30000/1001", "15", "0")}};
}

// Encodes clip into dir and opens it with the whole index; its path.
std::string OpenWhole(const tess::testing::TempDir& dir, const Clip& clip, PreviewSource& whole) {
  const std::string path = dir / clip.name;
  EXPECT_EQ(tess::testing::MakeMedia(path, clip.args), "");
  std::string why;
  EXPECT_TRUE(OpenPreviewSource(path, whole, &why)) << why;
  return path;
}

std::optional<int64_t> Detect(const PreviewSource& src, bool forward, int64_t at, std::vector<std::string>& told) {
  tess::testing::ScriptedFrontEnd ui;
  NoProgress progress;
  DetectRequest req;
  req.type = FrameType::Keyframe;
  req.forward = forward;
  req.position = at;
  req.defaultStart = 0;
  req.defaultStop = src.duration;
  std::optional<int64_t> found = DetectFrame(ui, src.Scan(), req, progress);
  told = ui.messages();
  return found;
}

TEST(PartialPictureIndex, HoldsWhatTheWholeIndexHoldsAndAnswersAlike) {
  if (!tess::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  tess::testing::TempDir dir;
  for (const Clip& clip : Clips()) {
    SCOPED_TRACE(clip.name);
    const std::string path = dir / clip.name;
    ASSERT_EQ(tess::testing::MakeMedia(path, clip.args), "");
    PreviewSource whole;
    std::string why;
    ASSERT_TRUE(OpenPreviewSource(path, whole, &why)) << why;
    const MpegPictureIndex& all = *whole.index;
    std::map<int64_t, const IndexedPicture*> pictureAt;
    for (const IndexedPicture& p : all.pictures()) pictureAt[p.offset] = &p;
    std::map<int64_t, const VideoPesEntry*> packetAt;
    for (const VideoPesEntry& e : all.packets()) packetAt[e.payloadOffset] = &e;
    const int64_t frame = whole.frameDuration, last = whole.duration - frame;

    for (const int64_t t : {int64_t{0}, 3 * frame, int64_t{73'000'000}, int64_t{120'000'000} + frame / 2,
                            int64_t{200'000'000}, int64_t{333'000'000}, last - 2 * frame, last, last + 50'000'000}) {
      SCOPED_TRACE("at " + std::to_string(t));
      auto part = std::make_shared<MpegPictureIndex>();
      ASSERT_TRUE(part->BuildAround(path, whole.frameRate, t, t + 20'000'000, kSmall));
      ASSERT_TRUE(part->partial());
      EXPECT_LT(part->pictures().size(), all.pictures().size());
      EXPECT_EQ(part->originPts(), all.originPts());
      // Every picture and packet it holds, as the whole index has it.
      for (const IndexedPicture& p : part->pictures()) {
        ASSERT_TRUE(pictureAt.count(p.offset)) << p.offset;
        const IndexedPicture& w = *pictureAt[p.offset];
        EXPECT_EQ(p.time, w.time) << p.offset;
        EXPECT_EQ(p.packOffset, w.packOffset);
        EXPECT_EQ(p.codingType, w.codingType);
      }
      for (const VideoPesEntry& e : part->packets()) {
        ASSERT_TRUE(packetAt.count(e.payloadOffset)) << e.payloadOffset;
        const VideoPesEntry& w = *packetAt[e.payloadOffset];
        EXPECT_EQ(e.packOffset, w.packOffset);
        EXPECT_EQ(e.payloadLength, w.payloadLength);
        ASSERT_EQ(e.firstPicture < 0, w.firstPicture < 0);
        if (e.firstPicture >= 0) {
          EXPECT_EQ(part->pictures()[e.firstPicture].offset, all.pictures()[w.firstPicture].offset);
        }
      }
      EXPECT_EQ(part->SeekOffsetFor(t), all.SeekOffsetFor(t));
      EXPECT_FALSE(part->ranOut());

      PreviewSource lazy;
      ASSERT_TRUE(OpenPreviewSource(path, lazy, &why, part)) << why;
      EXPECT_EQ(lazy.duration, whole.duration);
      std::vector<std::string> toldWhole, toldLazy;
      EXPECT_EQ(Detect(lazy, true, t, toldLazy), Detect(whole, true, t, toldWhole));
      EXPECT_EQ(toldLazy, toldWhole);
      EXPECT_FALSE(part->ranOut());
    }
  }
}

// Around byte offsets (the window's segment ends): each asked offset gets
// the whole index's time, and whatever else it answers, offsets and seeks,
// is the whole index's too.
TEST(PartialPictureIndex, AroundOffsetsAnswersAsTheWholeIndex) {
  if (!tess::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  tess::testing::TempDir dir;
  for (const Clip& clip : Clips()) {
    SCOPED_TRACE(clip.name);
    PreviewSource whole;
    const std::string path = OpenWhole(dir, clip, whole);
    ASSERT_TRUE(whole.index);
    const MpegPictureIndex& all = *whole.index;
    const int64_t size = static_cast<int64_t>(tess::testing::ReadFile(path).size());
    // Apart, close together, at the start, in the last stretch, past the end.
    const std::vector<std::vector<int64_t>> asked = {{size / 4, size * 3 / 5},
                                                     {size / 2, size / 2 + 5000},
                                                     {0, size / 3},
                                                     {size / 5, size - 2000},
                                                     {size / 2, size}};
    for (const std::vector<int64_t>& offsets : asked) {
      SCOPED_TRACE("at " + std::to_string(offsets[0]) + " and " + std::to_string(offsets[1]));
      MpegPictureIndex part;
      ASSERT_TRUE(part.BuildAroundOffsets(path, whole.frameRate, offsets, kSmall));
      ASSERT_TRUE(part.partial());
      EXPECT_LT(part.pictures().size(), all.pictures().size());
      for (const int64_t o : offsets) EXPECT_EQ(part.CoveredTimeOfOffset(o), all.TimeOfOffset(o)) << o;
      for (int64_t o = 0; o < size + 4096; o += 1021) {
        if (const std::optional<int64_t> t = part.CoveredTimeOfOffset(o)) {
          ASSERT_EQ(*t, all.TimeOfOffset(o)) << o;
        }
      }
      for (int64_t t = -whole.frameDuration; t < whole.duration + 10'000'000; t += 1'330'000) {
        if (const std::optional<int64_t> at = part.CoveredSeekOffsetFor(t)) {
          ASSERT_EQ(*at, all.SeekOffsetFor(t)) << t;
        }
      }
      EXPECT_FALSE(part.ranOut());
    }
  }
}

// The preview's index asked from two threads while the whole one is
// built: seeks in and far from its stretches, and the whole index it ends
// with, are the whole index's.
TEST(PartialPictureIndex, LazyIndexAnswersFromAnyThreadAsTheWholeIndex) {
  if (!tess::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  tess::testing::TempDir dir;
  PreviewSource whole;
  const std::string path = OpenWhole(dir, Clips().front(), whole);
  ASSERT_TRUE(whole.index);
  const MpegPictureIndex& all = *whole.index;
  const int64_t size = static_cast<int64_t>(tess::testing::ReadFile(path).size());
  LazyIndexOptions options;
  options.sizes = kSmall;
  std::string why;
  std::shared_ptr<LazyMpegIndex> lazy =
      LazyMpegIndex::Open(path, whole.frameRate, {size / 3, size / 2}, options, &why, nullptr);
  ASSERT_TRUE(lazy) << why;
  ASSERT_TRUE(lazy->opening()->partial());
  EXPECT_EQ(lazy->TimeOfOffset(size / 3), all.TimeOfOffset(size / 3));
  std::vector<int64_t> asked;
  for (int64_t t = 0; t < whole.duration; t += 17'000'000) asked.push_back(t);
  std::vector<int64_t> got[2];
  std::thread other([&] {
    for (const int64_t t : asked) got[1].push_back(lazy->SeekOffsetFor(t));
  });
  for (auto t = asked.rbegin(); t != asked.rend(); ++t) got[0].insert(got[0].begin(), lazy->SeekOffsetFor(*t));
  other.join();
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(got[0][i], all.SeekOffsetFor(asked[i])) << asked[i];
    EXPECT_EQ(got[1][i], all.SeekOffsetFor(asked[i])) << asked[i];
  }
  const std::shared_ptr<const MpegPictureIndex> built = lazy->Whole(&why);
  ASSERT_TRUE(built) << why;
  EXPECT_FALSE(built->partial());
  EXPECT_EQ(built->pictures().size(), all.pictures().size());
}

TEST(PartialPictureIndex, AQuestionBeyondItsStretchesIsLeftToTheWholeIndex) {
  if (!tess::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  tess::testing::TempDir dir;
  const Clip clip = Clips().front();
  const std::string path = dir / clip.name;
  ASSERT_EQ(tess::testing::MakeMedia(path, clip.args), "");
  PreviewSource whole;
  std::string why;
  ASSERT_TRUE(OpenPreviewSource(path, whole, &why)) << why;
  const int64_t around = 100'000'000, elsewhere = 250'000'000;

  // The seek position of a time in a gap between the stretches.
  auto part = std::make_shared<MpegPictureIndex>();
  ASSERT_TRUE(part->BuildAround(path, whole.frameRate, around, around, kSmall));
  part->SeekOffsetFor(elsewhere);
  EXPECT_TRUE(part->ranOut());

  // A backward search from there: nothing found, nothing said.
  part = std::make_shared<MpegPictureIndex>();
  ASSERT_TRUE(part->BuildAround(path, whole.frameRate, around, around, kSmall));
  PreviewSource lazy;
  ASSERT_TRUE(OpenPreviewSource(path, lazy, &why, part)) << why;
  std::vector<std::string> told;
  EXPECT_EQ(Detect(lazy, false, elsewhere, told), std::nullopt);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(part->ranOut());

  // Files too small for stretches get none.
  MpegPictureIndex small;
  EXPECT_FALSE(small.BuildAround(path, whole.frameRate, around, around));
  EXPECT_FALSE(small.partial());
}

}  // namespace
}  // namespace tess::preview
