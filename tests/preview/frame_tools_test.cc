// Frame detection, the picture index and the bitmap grab on ffmpeg-made
// fixtures whose answers ffprobe and ffmpeg's own decoder give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "media/decode_pipeline.h"
#include "mpeg/byte_patterns.h"
#include "preview/bitmap_grab.h"
#include "preview/frame_scan.h"
#include "preview/mpeg_picture_index.h"
#include "preview/preview_source.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/preview/preview_fixtures.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"
#include "tests/support/writer_fixtures.h"

namespace tess::preview {
namespace {

using tess::testing::HaveFfmpeg;
using tess::testing::ScriptedFrontEnd;

// A progress window that never aborts, or aborts at its first look.
struct FakeProgress : ScanProgress {
  // When set, the first call to Poll asks the scan to stop; when clear, Poll never does.
  bool abortAtOnce = false;
  // Counts the looks a scan takes, so a test can tell a scan that ran and was stopped from one
  // that never started.
  int polls = 0;
  std::vector<int64_t> shown;
  void ShowPosition(int64_t t) override { shown.push_back(t); }
  bool Poll() override {
    ++polls;
    return abortAtOnce;
  }
};

// Shares one directory of encoded clips among its tests, since making them is the slow part. A
// test that adds a file there needs a name of its own, as the grab test does with its width in the
// name.
class FrameTools : public ::testing::Test {
 protected:
  // Runs once, before the first test and before SetUp can skip it. Without ffmpeg it returns with
  // dir_ still null, which holds only because SetUp then skips each test before Path dereferences
  // it.
  static void SetUpTestSuite() {
    if (!HaveFfmpeg()) return;
    dir_ = new tess::testing::TempDir;
    for (auto [name, args] :
         {std::pair{"kf.mpg", tess::testing::KeyframeMpegArgs()}, std::pair{"kf.avi", tess::testing::KeyframeAviArgs()},
          std::pair{"kf-bframes.avi", tess::testing::KeyframeBFramesAviArgs()},
          std::pair{"solid.mpg", tess::testing::SolidMpegArgs()},
          std::pair{"solid-h264.avi", tess::testing::SolidH264IntraAviArgs()},
          std::pair{"solid-bframes.avi", tess::testing::SolidBFramesAviArgs()}}) {
      // MakeMedia answers with the reason for a failure, so an empty string means that the clip
      // was made.
      std::string why = tess::testing::MakeMedia(*dir_ / name, args);
      ASSERT_EQ(why, "") << name;
    }
    // The GStreamer clip is optional. When an element is missing the file is simply not there, and
    // the black and fade test looks for the file itself to decide whether to include it.
    if (tess::testing::HaveGstElements({"y4mdec", "x264enc", "avimux"})) {
      const std::string script =
          tess::testing::GstFromFfmpeg(tess::testing::SolidY4mArgs(), tess::testing::kGstX264AviPipeline);
      ASSERT_EQ(tess::testing::MakeByShell(script, *dir_ / "solid-gst.avi"), "");
    }
  }
  // Deleting a null dir_ is harmless, so this also serves a run without ffmpeg.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies need no check of their own.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  static std::string Path(const std::string& name) { return *dir_ / name; }
  // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. After a
  // failure the caller still gets a source, so tests that depend on a field assert it first.
  static PreviewSource Open(const std::string& name) {
    PreviewSource src;
    std::string why;
    EXPECT_TRUE(OpenPreviewSource(Path(name), src, &why)) << why;
    return src;
  }
  // Seconds to the 100 ns units of the scan and index times: 0.04 s is 400,000.
  static int64_t Units(double seconds) { return std::llround(seconds * 1e7); }
  static tess::testing::TempDir* dir_;
};
tess::testing::TempDir* FrameTools::dir_ = nullptr;

TEST(FrameRules, KeyframeSamplesOfAProgramStream) {
  // Picture start code, temporal_reference and picture_coding_type.
  auto picture = [](int ref, int type) {
    // temporal_reference has 10 bits: the upper eight fill one byte, the lower two the top of the
    // next, followed by the three bits of the coding type. Reference 5 with type 1 gives the bytes
    // 0x01 and 0x48.
    return std::vector<uint8_t>{
        0, 0, 1, 0, static_cast<uint8_t>(ref >> 2), static_cast<uint8_t>(((ref & 3) << 6) | (type << 3)), 0xFF, 0xF8};
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // No file or decoder is involved here: the state is filled by hand and the callback is fed raw
  // bytes as a scan would feed it.
  FrameScanState s;
  s.mpegSource = true;
  s.forward = true;
  s.chunkLength = 100'000'000;
  s.frameDuration = 400'000;
  // An I-picture that opens its sample takes the sample's time.
  auto first = cat({picture(2, 1), picture(0, 3)});
  // The I-picture carries reference 2 and the B-picture after it reference 0, yet the time is the
  // sample's own, with no correction for the reference.
  KeyframeGrabberCB(s, first.data(), first.size(), 1'200'000, false);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.foundTime, 1'200'000);

  // An I-picture third in its sample is timed from the next sample.
  s = FrameScanState{};
  // The assignment above resets the whole state, so the settings have to be given again.
  s.mpegSource = true;
  s.forward = true;
  s.chunkLength = 100'000'000;
  s.frameDuration = 400'000;
  auto third = cat({picture(1, 3), picture(4, 2), picture(5, 1)});
  // The I-picture is not the first in the sample, so its reference, 5, is kept as pending and
  // nothing is reported yet.
  KeyframeGrabberCB(s, third.data(), third.size(), 2'000'000, false);
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.pendingReference, 5);
  auto next = cat({picture(3, 3)});
  // The next sample opens with reference 3 at 3,000,000. The pending picture has reference 5, two
  // frames later at 400,000 each, which gives 3,800,000.
  KeyframeGrabberCB(s, next.data(), next.size(), 3'000'000, false);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.foundTime, 3'800'000);

  // Reverse keeps the last target within the chunk; forward the first.
  FrameScanState r;
  r.chunkLength = 10'000'000;
  // Both ends of the chunk matter: -400,000 and 10,400,000 fall outside and are ignored, while
  // 10,000,000, equal to the chunk length, still counts. The last accepted time replaces the
  // earlier ones.
  for (int64_t t : {-400'000, 1'000'000, 5'000'000, 10'000'000, 10'400'000}) RecordFind(r, t);
  EXPECT_EQ(r.foundTime, 10'000'000);
  FrameScanState f = r;
  f.forward = true;
  // The copy still holds the reverse result of 10,000,000. Clearing found lets the first accepted
  // time, 1,000,000, take its place, and 5,000,000 then finds the state already settled.
  f.found = false;
  for (int64_t t : {-400'000, 1'000'000, 5'000'000}) RecordFind(f, t);
  EXPECT_EQ(f.foundTime, 1'000'000);
}

// Covers the two conversions to 100 ns units. 1.23456785 s is 12,345,678.5 units and gives
// 12,345,679; -2.50000006 s is -25,000,000.6 and gives -25,000,001. Adding a half and truncating
// would get the negative times wrong.
TEST(FrameRules, SecondsAndFrameDurationsRoundToTheNearestUnit) {
  struct Case {
    double seconds;
    int64_t units;
  };
  // Before the start a time rounds away from nought as after it.
  for (Case c : {Case{0.0, 0}, Case{0.04, 400000}, Case{1.23456785, 12345679}, Case{2.0000001, 20000001},
                 Case{-1.0, -10000000}, Case{-0.00000007, -1}, Case{-0.00000002, 0}, Case{-2.50000006, -25000001}})
    EXPECT_EQ(SecondsToUnits(c.seconds), c.units) << c.seconds;
  // A rate of 30000/1001 gives 333,666.67 units, rounded up to 333,667, and 24000/1001 gives
  // 417,083.33, rounded down. A rate of nought or below yields 0 instead of a division by nought
  // or a negative length.
  for (Case c : {Case{25.0, 400000}, Case{30000.0 / 1001.0, 333667}, Case{24000.0 / 1001.0, 417083}, Case{3.0, 3333333},
                 Case{0.0, 0}, Case{-25.0, 0}})
    EXPECT_EQ(FrameDurationUnits(c.seconds), c.units) << c.seconds << " frames a second";
}

// The limit is inclusive: 50 of 1000 pixels outside leaves 95.0 % and passes, 51 leaves 94.9 % and
// fails. The byte values sit right at the edges too, 30 against 31 for black and 115 against 116
// for a fade.
TEST(FrameRules, NinetyFivePercentOfPixelsMakeATargetFrame) {
  struct Case {
    const char* what;
    bool black;
    int outside;  // pixels of 1000 outside the range
    bool target;
  };
  const Case cases[] = {
      {"black, 95.0 %", true, 50, true}, {"black, 94.9 %", true, 51, false}, {"black, all", true, 0, true},
      {"fade, 95.0 %", false, 50, true}, {"fade, 94.9 %", false, 51, false},
  };
  for (const Case& c : cases) {
    // 40 x 25 pixels; inside bytes at 30 (black) or the centre's 100 +- 15.
    std::vector<uint8_t> frame(1000 * 3, c.black ? 30 : 115);
    // The pixel a fade is measured against: (25 + 1) * 20 = 520, so byte 1560, which is column 0
    // of row 13. The test has to set exactly the pixel the callback reads, or the range would
    // centre on 115 and 116 would count as inside.
    const size_t centre = 3 * ((25 + 1) * (40 / 2));
    if (!c.black) frame[centre] = frame[centre + 1] = frame[centre + 2] = 100;
    // One channel out of range is enough to put its pixel outside. Filling from pixel 999 down
    // reaches 949 at the lowest, so the reference pixel 520 is never overwritten.
    for (int i = 0; i < c.outside; ++i) frame[3 * (999 - i) + 1] = c.black ? 31 : 116;
    FrameScanState s;
    s.black = c.black;
    s.pixelCount = 1000;
    s.pictureWidth = 40;
    s.pictureHeight = 25;
    // The frame is delivered at time 0, which has to lie within the chunk for a find to be
    // recorded.
    s.chunkLength = 1;
    SolidFrameGrabberCB(s, frame.data(), frame.size(), 0);
    EXPECT_EQ(s.found, c.target) << c.what;
  }
}

TEST_F(FrameTools, PictureIndexMatchesTheDecoderTimesAndPictureTypes) {
  PreviewSource src = Open("kf.mpg");
  ASSERT_TRUE(src.mpeg);
  ASSERT_TRUE(src.index);
  auto probed = tess::testing::ProbeFrames(Path("kf.mpg"));
  // Index pictures in time order against ffprobe's frames in display order.
  std::vector<IndexedPicture> byTime = src.index->pictures();
  // B-pictures are stored after the later picture they refer to, so file order is not display
  // order and the index has to be sorted before it can be matched with the decoder's frames.
  std::stable_sort(byTime.begin(), byTime.end(), [](auto& a, auto& b) { return a.time < b.time; });
  ASSERT_EQ(byTime.size(), probed.size());
  const char types[] = "?IPBD";
  for (size_t i = 0; i < probed.size(); ++i) {
    // A negative time marks a frame that ffprobe gave no stamp. Its time cannot be compared, but
    // its type still is.
    if (probed[i].time >= 0) {
      EXPECT_EQ(byTime[i].time, Units(probed[i].time)) << i;
    }
    EXPECT_EQ(std::string(1, types[byTime[i].codingType & 3 ? byTime[i].codingType : 0]), probed[i].type) << i;
  }
  // The decode pipeline times frames the same way.
  media::DecodePipeline pipe;
  media::PipelineOptions o;
  ASSERT_TRUE(pipe.Open(Path("kf.mpg"), o));
  std::vector<int64_t> decoded;
  media::PipelineCallbacks cb;
  cb.video = [&](const media::VideoFrame& f) {
    decoded.push_back(f.time);
    // Returning true asks for the next frame, so the pipeline runs through the whole clip.
    return true;
  };
  ASSERT_TRUE(pipe.Run(cb));
  // The loop below indexes byTime by the decoded count, so the counts have to agree before it
  // starts.
  ASSERT_EQ(decoded.size(), byTime.size());
  for (size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i], byTime[i].time) << i;
  // Offset -> time -> offset lands on the pack of the picture shown.
  const std::vector<uint8_t> bytes = tess::testing::ReadFile(Path("kf.mpg"));
  for (const IndexedPicture& p : src.index->pictures()) {
    // Keeps the four-byte read at the picture's offset inside the file; the pack offset is then
    // checked to hold a pack header.
    ASSERT_LT(p.offset + 4, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(ReadBE32(bytes.data() + p.offset), 0x00000100u);
    EXPECT_EQ(ReadBE32(bytes.data() + p.packOffset), kPackStartCode);
    // The cut end lies just past the first pack header after the picture.
    const int64_t end = src.index->CutEndFor(p.time);
    // An end at or past the file's size has no pack header in front of it to look at, so only ends
    // inside the file are checked.
    if (end < static_cast<int64_t>(bytes.size())) {
      EXPECT_EQ(ReadBE32(bytes.data() + end - 4), kPackStartCode);
      // The header found must be the first after the picture. Stopping the search at end - 4,
      // where that header begins, keeps it from being found itself.
      EXPECT_EQ(FindPattern(kPackStartCode, bytes.data(), p.offset, end - 4, true), -1);
    }
    // A time maps to the start of the pack, not to the picture's start code inside it. A position
    // must be a place where a program stream can be entered.
    EXPECT_EQ(src.index->OffsetOfTime(p.time), p.packOffset);
    // Compares offsets and not times, so the round trip also holds where one pack contains several
    // pictures.
    EXPECT_EQ(src.index->OffsetOfTime(src.index->TimeOfOffset(p.packOffset)), p.packOffset);
  }
}

// Seeks to a frame number and compares both the time and the pixels of the first frame delivered.
// The time alone would not show a right stamp on a wrong picture, which B-frames make possible.
TEST_F(FrameTools, SeekingLandsOnTheExactFrame) {
  for (const char* name : {"kf.mpg", "kf.avi", "kf-bframes.avi"}) {
    PreviewSource src = Open(name);
    auto frames = tess::testing::DecodeBottomUp(Path(name), src.width, src.height);
    // Makes frames[40], the highest frame asked for below, a valid index.
    ASSERT_GT(frames.size(), 40u);
    for (int n : {0, 7, 13, 40}) {
      media::DecodePipeline pipe;
      media::PipelineOptions o;
      // Must be the layout DecodeBottomUp uses, or the byte comparison fails on identical
      // pictures.
      o.layout = media::PixelLayout::Bgr24BottomUp;
      ASSERT_TRUE(pipe.Open(Path(name), o));
      int64_t t = n * src.frameDuration;
      // A program stream is sought with a byte offset from the index as well as the time; the AVIs
      // are sought by time alone.
      ASSERT_TRUE(src.mpeg ? pipe.Seek(t, src.index->SeekOffsetFor(t)) : pipe.Seek(t));
      std::vector<uint8_t> got;
      // Stays -1 when no frame arrives, which fails the time check since n * frameDuration is
      // never negative.
      int64_t at = -1;
      media::PipelineCallbacks cb;
      cb.video = [&](const media::VideoFrame& f) {
        got.assign(f.pixels, f.pixels + f.size);
        at = f.time;
        // Returning false ends the run after one frame, so got and at describe where the seek
        // landed and not a later frame.
        return false;
      };
      pipe.Run(cb);
      EXPECT_EQ(at, t) << name << " frame " << n;
      // A plain truth check, so a mismatch does not print two whole pictures.
      EXPECT_TRUE(got == frames[n]) << name << " frame " << n;
    }
  }
}

TEST_F(FrameTools, KeyframesAtThePositionsFfprobeLists) {
  for (const char* name : {"kf.mpg", "kf.avi", "kf-bframes.avi"}) {
    SCOPED_TRACE(name);
    PreviewSource src = Open(name);
    std::vector<int64_t> keys;
    // The last picture of a B-frame AVI comes out of the decoder untimed:
    // it shows a frame after the one before.
    double previous = -1.0 / src.frameRate;
    for (auto& f : tess::testing::ProbeFrames(Path(name))) {
      // The filled-in time is carried on in previous, so several untimed frames in a row would
      // each advance by one frame.
      const double time = f.time >= 0 ? f.time : previous + 1.0 / src.frameRate;
      previous = time;
      if (f.type == "I") keys.push_back(Units(time));
    }
    // Ensures there are keyframes with neighbours on both sides, and makes keys.back() valid
    // further down.
    ASSERT_GE(keys.size(), 3u);
    ScanSource scan = src.Scan();
    DetectRequest req;
    req.type = FrameType::Keyframe;
    req.defaultStart = 0;
    req.defaultStop = src.duration;
    for (size_t k = 0; k < keys.size(); ++k) {
      ScriptedFrontEnd ui;
      FakeProgress progress;
      // Forward from a keyframe finds that frame and says so.
      req.forward = true;
      // The position itself belongs to the search: standing on a keyframe returns that same frame,
      // along with the message.
      req.position = keys[k];
      EXPECT_EQ(DetectFrame(ui, scan, req, progress), std::optional<int64_t>(keys[k]));
      EXPECT_EQ(ui.messages(), std::vector<std::string>{"The current frame is a keyframe. "});
      // Just after it: forward finds the next, reverse this one.
      ScriptedFrontEnd ui2;
      // Three frames on must still be before the next keyframe, so this relies on fixtures whose
      // keyframes lie more than three frames apart. If they were closer, forward would skip one
      // and reverse would find the wrong one.
      req.position = keys[k] + 3 * src.frameDuration;
      auto next = DetectFrame(ui2, scan, req, progress);
      // After the last keyframe there is no next one to compare with; that case is checked on its
      // own below the loop, with its message.
      if (k + 1 < keys.size()) {
        EXPECT_EQ(next, std::optional<int64_t>(keys[k + 1]));
      }
      req.forward = false;
      EXPECT_EQ(DetectFrame(ui2, scan, req, progress), std::optional<int64_t>(keys[k]));
    }
    // Past the last keyframe nothing is found, and the window says so.
    ScriptedFrontEnd ui;
    FakeProgress progress;
    req.forward = true;
    req.position = keys.back() + src.frameDuration;
    EXPECT_EQ(DetectFrame(ui, scan, req, progress), std::nullopt);
    EXPECT_EQ(ui.messages(), std::vector<std::string>{"No further keyframes detected in this direction"});
  }
}

// The answers of ffmpeg's own decoder, frame by frame, in an MPEG-1 stream
// and in AVIs whose pictures carry no presentation stamps (H.264, and
// B-frames shown out of file order, from ffmpeg and from GStreamer).
TEST_F(FrameTools, BlackAndFadeFramesWhereNinetyFivePercentQualify) {
  std::vector<std::string> names = {"solid.mpg", "solid-h264.avi", "solid-bframes.avi"};
  if (tess::testing::PathExists(Path("solid-gst.avi"))) names.push_back("solid-gst.avi");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    PreviewSource src = Open(name);
    ASSERT_GT(src.width * src.height, 0);
    auto frames = tess::testing::DecodeBottomUp(Path(name), src.width, src.height);
    ASSERT_GT(frames.size(), 90u);
    // Reference answers from the independently decoded frames, with -1 for none, the same
    // convention as Case::expect.
    auto firstFrom = [&](size_t from, bool black) -> int {
      for (size_t i = from; i < frames.size(); ++i)
        if (tess::testing::IsTargetFrame(frames[i], src.width, src.height, black)) return static_cast<int>(i);
      return -1;
    };
    auto lastUpTo = [&](size_t upTo, bool black) -> int {
      // The index is unsigned, so the decrement sits in the condition: the body runs from upTo
      // down to 0 and the loop ends without testing i >= 0, which would always hold.
      for (size_t i = upTo + 1; i-- > 0;)
        if (tess::testing::IsTargetFrame(frames[i], src.width, src.height, black)) return static_cast<int>(i);
      return -1;
    };
    const int end = static_cast<int>(frames.size()) - 1;
    const int firstBlack = firstFrom(0, true);
    const int lastBlack = lastUpTo(frames.size() - 1, true);
    // Sought only past the black stretch, because an evenly black picture also lies within 15 of
    // its own centre and would pass as a fade.
    const int fade = firstFrom(lastBlack + 1, false);
    // Also rules out -1, a clip with no black frame at all.
    ASSERT_GT(firstBlack, 20);  // the black stretch starts at 1.2 s
    ASSERT_GT(fade, lastBlack);
    // Leaves room between the stretches for the cases that start one and three frames after the
    // last black frame.
    ASSERT_LT(lastBlack + 3, fade);
    ScanSource scan = src.Scan();
    struct Case {
      FrameType type;
      bool forward;
      int from;
      int expect;  // frame, or -1 for none
    };
    // Starts and answers are frame numbers taken from this clip's own decode, so one table serves
    // encoders that place the edges differently. It covers starts before, on and after a target in
    // both directions, and searches that run out.
    const Case cases[] = {
        {FrameType::Black, true, 0, firstBlack},
        {FrameType::Black, true, firstBlack - 1, firstBlack},
        {FrameType::Black, false, end, lastBlack},
        // Just past the last black frame, backwards: that frame, not a
        // picture beside it.
        {FrameType::Black, false, lastBlack + 1, lastBlack},
        {FrameType::Black, false, lastBlack + 3, lastBlack},
        {FrameType::Black, false, firstBlack - 1, -1},
        {FrameType::Fade, true, lastBlack + 1, fade},
        {FrameType::Fade, false, end, end},
        {FrameType::Black, true, lastBlack + 1, -1},
    };
    for (const Case& c : cases) {
      ScriptedFrontEnd ui;
      FakeProgress progress;
      DetectRequest req;
      req.type = c.type;
      req.forward = c.forward;
      // Frame number times the rounded frame length. The expected answer is formed by the same
      // product, so the two can be compared exactly.
      req.position = c.from * src.frameDuration;
      req.defaultStart = 0;
      req.defaultStop = src.duration;
      auto got = DetectFrame(ui, scan, req, progress);
      if (c.expect < 0) {
        EXPECT_EQ(got, std::nullopt) << "from frame " << c.from;
        EXPECT_EQ(ui.messages(), std::vector<std::string>{"No further target frames detected in this direction"});
      } else {
        EXPECT_EQ(got, std::optional<int64_t>(c.expect * src.frameDuration)) << "from frame " << c.from;
        // Only a search that ends on its own starting frame speaks up; a move to another frame is
        // silent. Here that is the backward fade search from the last frame.
        const std::vector<std::string> said = c.expect == c.from
                                                  ? std::vector<std::string>{"The current frame is a target frame. "}
                                                  : std::vector<std::string>{};
        EXPECT_EQ(ui.messages(), said) << "from frame " << c.from;
      }
    }
  }
}

TEST_F(FrameTools, AbortScanAndNoTypeMoveNothingAndSayNothingMore) {
  PreviewSource src = Open("solid.mpg");
  ScanSource scan = src.Scan();
  DetectRequest req;
  req.type = FrameType::Black;
  req.forward = true;
  req.position = 21'000'000;  // after the black stretch: the scan runs to the end
  req.defaultStart = 0;
  req.defaultStop = src.duration;
  ScriptedFrontEnd ui;
  FakeProgress aborting;
  aborting.abortAtOnce = true;
  // An aborted scan and an exhausted one both return no frame. The empty message list tells them
  // apart, since running out would report that no further target frames were detected.
  EXPECT_EQ(DetectFrame(ui, scan, req, aborting), std::nullopt);
  EXPECT_TRUE(ui.messages().empty()) << ui.Dump();
  // Without at least one poll the empty answer would not come from the abort.
  EXPECT_GE(aborting.polls, 1);

  req.type = FrameType::None;
  FakeProgress progress;
  EXPECT_EQ(DetectFrame(ui, scan, req, progress), std::nullopt);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"No frame-type is selected for detection."});
  // The missing type is reported before scanning starts, so the progress window is never asked.
  EXPECT_EQ(progress.polls, 0);
}

// The two widths differ in row padding: 352 * 3 = 1056 is already a multiple of 4, while 350 * 3 =
// 1050 needs two bytes more. A writer that forgot the padding would pass with the first alone.
TEST_F(FrameTools, GrabbedFramesAreBitmapsEveryReaderShows) {
  struct Case {
    int width;
    const char* rate;
    int frame;
  };
  for (Case c : {Case{352, "30000/1001", 10}, Case{350, "25", 7}}) {
    SCOPED_TRACE(c.width);
    std::string name = "grab" + std::to_string(c.width) + ".mpg";
    ASSERT_EQ(tess::testing::MakeMedia(
                  Path(name), {"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(c.width) + "x240:rate=" + c.rate,
                               "-t", "1", "-c:v", "mpeg1video", "-q:v", "4", "-f", "mpeg"}),
              "");
    PreviewSource src = Open(name);
    ASSERT_EQ(src.width, c.width);
    std::string out = Path("frame" + std::to_string(c.width));
    ScriptedFrontEnd ui;
    bool asked = false;
    // Rounded once, from the exact rate. Frame 10 at 30000/1001 is 3,336,667, whereas ten times
    // the rounded length 333,667 would be 3,336,670.
    int64_t at = std::llround(c.frame * 1e7 / src.frameRate);
    ASSERT_TRUE(GrabBitmap(ui, src.Grab(), at, [&]() -> std::optional<std::string> {
      // Gives the name once and cancels after that, so an unexpected second question ends in a
      // failure and not in an endless exchange.
      if (asked) return std::nullopt;
      asked = true;
      return out;
    })) << ui.Dump();
    const std::string bmp = out + ".BMP";  // no extension: ".BMP" appended
    ASSERT_TRUE(tess::testing::PathExists(bmp));
    // 24 bits: three channels of 8 bits.
    auto id = tess::testing::RunCommand({"identify", "-format", "%m %w %h %z %[type]", bmp});
    EXPECT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, "BMP3 " + std::to_string(c.width) + " 240 8 TrueColor");
    auto bytes = tess::testing::ReadFile(bmp);
    ASSERT_GE(bytes.size(), 54u);
    // Bytes 28 and 29 of a BMP hold the bits per pixel, low byte first.
    EXPECT_EQ(bytes[28] | bytes[29] << 8, 24);
    // BMP rows are padded to four bytes: 1050 + 3 = 1053, and clearing the low two bits gives
    // 1052.
    const size_t stride = (static_cast<size_t>(c.width) * 3 + 3) & ~size_t{3};
    // The pixels follow 54 bytes of headers, 14 for the file and 40 for the picture. For width 352
    // that is 54 + 1056 * 240 = 253,494.
    EXPECT_EQ(bytes.size(), 54 + stride * 240);
    if (c.width == 352) {
      EXPECT_EQ(bytes.size(), 253494u);
    }
    // ImageMagick reads back ffmpeg's own decode of that frame.
    auto frames = tess::testing::DecodeBottomUp(Path(name), c.width, 240);
    ASSERT_GT(frames.size(), static_cast<size_t>(c.frame));
    // ImageMagick hands rows out from the top, so the flip restores the bottom-up order of the
    // reference, and bgr: writes bare pixels without headers or row padding.
    auto rgb = tess::testing::RunCommand({"convert", bmp, "-flip", "bgr:-"});
    ASSERT_EQ(rgb.exitCode, 0) << rgb.err;
    ASSERT_EQ(rgb.out.size(), frames[c.frame].size());
    size_t differ = 0, firstDiff = 0;
    // The output is a string of char, which may be signed: without the cast a byte of 200 would
    // compare as -56. The counter is raised only on a mismatch, so firstDiff keeps the first one.
    for (size_t i = 0; i < rgb.out.size(); ++i)
      if (uint8_t(rgb.out[i]) != frames[c.frame][i] && differ++ == 0) firstDiff = i;
    EXPECT_EQ(differ, 0u) << "first at byte " << firstDiff << " row " << firstDiff / (c.width * 3);

    // An existing name: No asks for another name, and cancelling that
    // leaves the file as it was.
    ScriptedFrontEnd again;
    // The scripted reply to the overwrite question.
    again.answers = {Answer::No};
    int calls = 0;
    EXPECT_FALSE(GrabBitmap(again, src.Grab(), at, [&]() -> std::optional<std::string> {
      if (calls++ == 0) return bmp;
      return std::nullopt;
    }));
    // One call for the existing name and one after the No; the second returns nothing and so
    // cancels.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(again.messages(),
              (std::vector<std::string>{
                  "A file with this name already exists.\n\nDo you want to overwrite this file?        ",
                  "Frame capture not performed."}));
  }
  // A bitmap extension counts in whatever case it is written and is kept as typed. Another
  // extension is not replaced but gets .BMP added behind it.
  EXPECT_EQ(WithBitmapExtension("a/shot.bMp"), "a/shot.bMp");
  EXPECT_EQ(WithBitmapExtension("a/shot"), "a/shot.BMP");
  EXPECT_EQ(WithBitmapExtension("a/shot.png"), "a/shot.png.BMP");
}

}  // namespace
}  // namespace tess::preview

namespace tess::preview {
namespace {

// Damaged program streams: cut short, bytes overwritten, packet lengths
// that run past the end. The index reads only the bytes there are.
TEST(PictureIndexDamage, DamagedStreamsNeverReadPastTheirBytes) {
  if (!tess::testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  tess::testing::TempDir dir;
  // A second of 64x48 keeps the stream small, as it is rewritten and indexed again in each of the
  // 60 rounds.
  ASSERT_EQ(tess::testing::MakeMedia(dir / "src.mpg", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "1",
                                                       "-c:v", "mpeg1video", "-f", "mpeg"}),
            "");
  const std::vector<uint8_t> clean = tess::testing::ReadFile(dir / "src.mpg");
  MpegPictureIndex whole;
  // The index of the undamaged stream supplies the picture count that bounds the damaged ones.
  ASSERT_TRUE(whole.Build(dir / "src.mpg", 25.0, nullptr));
  // A fixed seed makes a failing round come back the same on the next run.
  tess::testing::Rng rng{12345};
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> bytes = clean;
    // Every third round cuts the stream, possibly down to nothing, which is why the next line
    // checks for empty before it picks a position.
    if (round % 3 == 0) bytes.resize(rng.Below(bytes.size()));
    for (int k = 0; k < 8 && !bytes.empty(); ++k) bytes[rng.Below(bytes.size())] = static_cast<uint8_t>(rng.Next());
    if (round % 3 == 2 && bytes.size() > 16) {
      // A packet length of 0xFFFF somewhere.
      size_t at = rng.Below(bytes.size() - 6);
      // A start code with stream id 0xE0, a video packet, whose length field claims 65,535 bytes.
      bytes[at] = 0, bytes[at + 1] = 0, bytes[at + 2] = 1, bytes[at + 3] = 0xE0, bytes[at + 4] = 0xFF,
      bytes[at + 5] = 0xFF;
    }
    tess::testing::WriteFile(dir / "bad.mpg", bytes);
    // A partial index of the damaged bytes takes what it can or declines.
    MpegPictureIndex part;
    // The times are 0.4 s and 0.5 s, inside the one-second clip. Declining is a valid answer; what
    // it does accept must lie within the file.
    if (part.BuildAround(dir / "bad.mpg", 25.0, 4'000'000, 5'000'000, PartialIndexSizes{2048, 0})) {
      for (const IndexedPicture& p : part.pictures()) EXPECT_LT(p.offset, static_cast<int64_t>(bytes.size()));
    }
    MpegPictureIndex index;
    std::string why;
    if (!index.Build(dir / "bad.mpg", 25.0, &why)) {
      // A refusal has to come with a reason for the user.
      EXPECT_FALSE(why.empty());
      continue;
    }
    // Overwritten bytes can form picture start codes that were not there before, so the count may
    // rise; the allowance is one for each of the eight bytes written.
    EXPECT_LE(index.pictures().size(), whole.pictures().size() + 8);
    for (const IndexedPicture& p : index.pictures()) {
      EXPECT_GE(p.packOffset, 0);
      EXPECT_LT(p.offset, static_cast<int64_t>(bytes.size()));
    }
  }
}

}  // namespace
}  // namespace tess::preview
