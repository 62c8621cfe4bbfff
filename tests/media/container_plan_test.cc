// The container route's pure parts: the cut planned from the frame index,
// and the H.264 and HEVC decoder configurations and NAL unit framing read
// from outside bytes without a read past them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/av_common.h"
#include "media/container_encoder.h"
#include "media/container_gop.h"
#include "media/container_index.h"
#include "media/container_keycut.h"
#include "media_core/avc_config.h"
#include "media_core/hevc_config.h"

namespace tess::testing {
namespace {

// gops groups of pictures of length frames each, coded as x264 codes a
// B-pyramid of three: I0 P4 B2 b1 b3 P8 B6 b5 b7 ... (display numbers),
// each group opening with a decoder reset.
ContainerIndex Pyramid(int gops, int length) {
  ContainerIndex x;
  x.timeBase = {1, 25};
  int64_t decode = 0;
  for (int g = 0; g < gops; ++g) {
    const int64_t base = int64_t(g) * length;
    std::vector<int64_t> order = {0};
    int64_t anchor = 0;
    while (anchor + 4 < length) {
      order.insert(order.end(), {anchor + 4, anchor + 2, anchor + 1, anchor + 3});
      anchor += 4;
    }
    for (int64_t f = anchor + 1; f < length; ++f) order.push_back(f);
    for (int64_t shown : order) x.frames.push_back({base + shown, 1, decode++, shown == 0});
  }
  std::string why;
  EXPECT_TRUE(FinishIndex(x, &why)) << why;
  return x;
}

// A cut of display frames [fs, fe) and the plan it should get.
struct PlanRow {
  const char* name;
  int64_t fs, fe;
  CutRun head;
  int64_t copyFrom, copyTo;
  CutRun tail;
};

void ExpectRuns(const CutPlan& p, const CutRun& head, const CutRun& tail) {
  for (const auto& [got, want] : {std::pair{p.head, head}, std::pair{p.tail, tail}}) {
    EXPECT_EQ(got.empty(), want.empty());
    if (!want.empty()) {
      EXPECT_EQ(got.lo, want.lo);
      EXPECT_EQ(got.hi, want.hi);
      EXPECT_EQ(got.from, want.from);
      EXPECT_EQ(got.to, want.to);
    }
  }
}

void ExpectPlan(const ContainerIndex& x, const PlanRow& r) {
  SCOPED_TRACE(r.name);
  const CutPlan p = PlanContainerCut(x, r.fs, r.fe);
  ASSERT_TRUE(p.ok) << p.why;
  ExpectRuns(p, r.head, r.tail);
  EXPECT_EQ(p.copyTo - p.copyFrom, r.copyTo - r.copyFrom);
  if (r.copyTo > r.copyFrom) {
    EXPECT_EQ(p.copyFrom, r.copyFrom);
  }
}

TEST(ContainerPlan, IndexKnowsTheCodingOrder) {
  const ContainerIndex x = Pyramid(3, 12);
  ASSERT_EQ(x.frames.size(), 36u);
  EXPECT_EQ(x.reorder, 2);
  EXPECT_EQ(x.maxBRun, 3);
  EXPECT_EQ(x.gop, 12);
  EXPECT_EQ(x.DisplayOf(13), 13);
  EXPECT_EQ(x.DisplayOf(99), -1);
  EXPECT_EQ(x.FirstAtOrAfter(13.0 / 25), 13u);
  EXPECT_EQ(x.FirstAtOrAfter(13.01 / 25), 14u);
  EXPECT_DOUBLE_EQ(x.Seconds(36), 36.0 / 25);

  ContainerIndex twice;
  twice.frames = {{0, 1, 0, true}, {0, 1, 1, false}};
  std::string why;
  EXPECT_FALSE(FinishIndex(twice, &why));
  EXPECT_EQ(why, "Two video frames of the source have the same time stamp");
}

TEST(ContainerPlan, CopiesFromEachResetAndReencodesAroundTheCuts) {
  const ContainerIndex x = Pyramid(3, 12);
  const PlanRow rows[] = {
      {"whole groups", 0, 24, {}, 0, 24, {}},
      {"into a group: its decode prefix that shows whole", 12, 18, {}, 12, 17, {17, 18, 12, 20}},
      {"from inside a group", 5, 24, {5, 12, 0, 12}, 12, 24, {}},
      {"both ends inside", 5, 30, {5, 12, 0, 12}, 12, 29, {29, 30, 24, 32}},
      {"no reset inside", 13, 20, {13, 20, 12, 21}, 0, 0, {}},
      {"the end of the source", 30, 99, {30, 36, 24, 36}, 0, 0, {}},
  };
  for (const PlanRow& r : rows) ExpectPlan(x, r);
}

TEST(ContainerPlan, RefusesWhatCannotBeCutSoundly) {
  ContainerIndex noReset = Pyramid(2, 12);
  for (auto& f : noReset.frames) f.idr = false;
  EXPECT_EQ(PlanContainerCut(noReset, 3, 10).why, "No keyframe was found at or before the start of the segment");
  EXPECT_FALSE(PlanContainerCut(Pyramid(1, 12), 8, 8).ok);

  // A frame of the first group decoded there but shown in the second,
  // past what the copy of the second can reach.
  ContainerIndex stray = Pyramid(2, 12);
  std::swap(stray.frames[23].decode, stray.frames[3].decode);
  std::string why;
  ASSERT_TRUE(FinishIndex(stray, &why));
  EXPECT_EQ(PlanContainerCut(stray, 0, 24).why, "The frames between two keyframes of the source show outside them");
}

// frames pictures in one B-pyramid, every length-th an open reset coded
// in an anchor's place (length a multiple of 4): the B-frames before it,
// decoded after it, are its leading pictures, as x264 and x265 code an
// open GOP: ... P8 B6 b5 b7 I12 B10 b9 b11 P16 ...
ContainerIndex OpenPyramid(int frames, int length) {
  ContainerIndex x;
  x.timeBase = {1, 25};
  std::vector<int64_t> order = {0};
  int64_t anchor = 0;
  for (; anchor + 4 < frames; anchor += 4) order.insert(order.end(), {anchor + 4, anchor + 2, anchor + 1, anchor + 3});
  for (int64_t f = anchor + 1; f < frames; ++f) order.push_back(f);
  int64_t decode = 0;
  for (int64_t shown : order) x.frames.push_back({shown, 1, decode++, shown % length == 0});
  std::string why;
  EXPECT_TRUE(FinishIndex(x, &why)) << why;
  return x;
}

TEST(ContainerPlan, CopiesFromOpenResetsAndLeavesTheirLeadingPicturesBefore) {
  const ContainerIndex x = OpenPyramid(36, 12);
  ASSERT_EQ(x.displayOfDecode[9], 12);
  const PlanRow rows[] = {
      // The next reset's leading pictures show in this segment: the tail
      // decodes up to them through the reset.
      {"up to an open reset", 0, 12, {}, 0, 9, {9, 12, 0, 13}},
      {"from an open reset: its leading pictures passed over", 12, 24, {}, 9, 21, {21, 24, 9, 25}},
      // The head ends on the reset's leading pictures, decoded after it.
      {"into a group before an open reset", 10, 24, {10, 12, 0, 13}, 9, 21, {21, 24, 9, 25}},
      {"across an open reset", 0, 36, {}, 0, 36, {}},
      // The later reset's leading pictures are copied with the group before.
      {"just past an open reset", 0, 14, {}, 0, 13, {13, 14, 9, 16}},
      {"no reset inside", 13, 20, {13, 20, 9, 21}, 0, 0, {}},
  };
  for (const PlanRow& r : rows) ExpectPlan(x, r);
}

// H.264 open GOPs: I pictures with a recovery point open no copy, but the
// frames re-encoded after one are decoded from it, not from the IDR.
TEST(ContainerPlan, RunsDecodeFromTheLastEntryBeforeThem) {
  ContainerIndex x = OpenPyramid(36, 12);
  for (ContainerFrame& f : x.frames) {
    f.entry = f.idr && f.pts > 0;
    f.idr = f.pts == 0;
  }
  const CutPlan p = PlanContainerCut(x, 26, 30);
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_EQ(p.head.from, 21);
  EXPECT_EQ(p.head.to, 32);
  EXPECT_EQ(p.copyTo, p.copyFrom);
  const CutPlan whole = PlanContainerCut(x, 0, 36);
  EXPECT_EQ(whole.copyTo - whole.copyFrom, 36) << "copies go on through the entries";
}

// Without an encoder every segment starts at a reset and ends where its
// frames copy whole.
TEST(ContainerKeyCut, CutsMoveToResetsWhereTheFramesCopyWhole) {
  const ContainerIndex closed = Pyramid(3, 12), open = OpenPyramid(36, 12);
  const struct {
    const char* name;
    const ContainerIndex& x;
    int64_t fs, fe;
    bool clip;
    int64_t start, end;
  } rows[] = {
      {"a segment ends at the reset before its planned end", closed, 5, 17, false, 0, 12},
      {"or at the next one when none is inside", closed, 12, 13, false, 12, 24},
      {"the end of the stream", closed, 24, 99, false, 24, 36},
      {"a clip ends where asked when its frames copy whole", closed, 3, 17, true, 0, 17},
      {"or at a reset when a B-frame would be cut off", closed, 3, 15, true, 0, 12},
      // An open reset's leading pictures show before it: no copy ends there.
      {"open resets never end a copy", open, 14, 20, false, 12, 36},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int64_t start = KeyCutStart(r.x, r.fs);
    EXPECT_EQ(start, r.start);
    EXPECT_EQ(KeyCutEnd(r.x, start, r.fe, r.clip), r.end);
  }
}

TEST(ContainerGop, CopiesOpenAtIdrsAndHevcCraPictures) {
  const uint8_t sei[] = {0x06, 0x05}, h264Idr[] = {0x65, 0x88}, h264I[] = {0x41, 0x9A};
  const uint8_t vps[] = {0x40, 0x01}, cra[] = {0x2A, 0x01}, idr[] = {0x26, 0x01}, rasl[] = {0x12, 0x01};
  const struct {
    AVCodecID codec;
    std::vector<NalSpan> nals;
    CopyStart want;
  } rows[] = {
      {AV_CODEC_ID_H264, {{sei, 2}, {h264Idr, 2}}, CopyStart::kClosed},
      // A recovery point's I picture: see container_gop.h.
      {AV_CODEC_ID_H264, {{sei, 2}, {h264I, 2}}, CopyStart::kNone},
      {AV_CODEC_ID_HEVC, {{vps, 2}, {idr, 2}}, CopyStart::kClosed},
      {AV_CODEC_ID_HEVC, {{vps, 2}, {cra, 2}}, CopyStart::kOpen},
      {AV_CODEC_ID_HEVC, {{rasl, 2}}, CopyStart::kNone},
      {AV_CODEC_ID_HEVC, {{cra, 1}}, CopyStart::kNone},  // cut short
  };
  for (const auto& r : rows) EXPECT_EQ(SampleCopyStart(r.codec, r.nals), r.want);

  // Recovery points: recovery_frame_cnt 0 or 2; slices I or P.
  const uint8_t at0[] = {0x06, 0x06, 0x01, 0x80, 0x80}, at2[] = {0x06, 0x06, 0x01, 0x60, 0x80};
  const uint8_t intra[] = {0x41, 0x88}, predicted[] = {0x41, 0x98}, lying[] = {0x06, 0x06, 0x09, 0x80};
  EXPECT_TRUE(H264DecoderEntry({{at0, 5}, {intra, 2}}));
  EXPECT_FALSE(H264DecoderEntry({{at0, 5}, {intra, 2}, {predicted, 2}}));
  EXPECT_FALSE(H264DecoderEntry({{at2, 5}, {intra, 2}}));
  EXPECT_FALSE(H264DecoderEntry({{intra, 2}}));
  EXPECT_FALSE(H264DecoderEntry({{lying, 4}, {intra, 2}})) << "a payload longer than its unit";
}

TEST(ContainerGop, ACopyOpeningAtACraMarksItABlaWithoutLeadingPictures) {
  // A parameter set, then a CRA slice of layer 32 (the top layer id bit set).
  const std::vector<uint8_t> sample = {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 3, 0x2B, 0x01, 0xAF};
  PacketPtr pkt = NewPacket();
  ASSERT_EQ(av_new_packet(pkt.get(), int(sample.size())), 0);
  std::copy(sample.begin(), sample.end(), pkt->data);
  PacketPtr shared = NewPacket();
  ASSERT_EQ(av_packet_ref(shared.get(), pkt.get()), 0);
  ASSERT_EQ(OpenCopy(AV_CODEC_ID_HEVC, 4, pkt.get()), 0);
  std::vector<uint8_t> want = sample;
  want[10] = 0x25;  // BLA_N_LP, layer bit kept
  EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), want);
  EXPECT_EQ(std::vector<uint8_t>(shared->data, shared->data + shared->size), sample) << "the source's packet kept";

  // H.264 and HEVC without a CRA go as they are; a damaged framing is refused.
  ASSERT_EQ(OpenCopy(AV_CODEC_ID_HEVC, 4, pkt.get()), 0);
  EXPECT_EQ(pkt->data[10], 0x25);
  EXPECT_EQ(OpenCopy(AV_CODEC_ID_H264, 4, shared.get()), 0);
  EXPECT_EQ(shared->data[10], 0x2B);
  pkt->data[3] = 0x7F;
  EXPECT_LT(OpenCopy(AV_CODEC_ID_HEVC, 4, pkt.get()), 0);
}

// A reset with a frame after it that shows before it: an open group (an
// MPEG-2 I-picture and its leading B-picture). A copy from the reset
// leaves the leading frame out: the head encodes it again, or the segment
// before holds it. Copied over, it goes with the rest.
TEST(ContainerPlan, OpenGroupsAreCopiedFromTheirResetWithoutTheLeadingFrames) {
  ContainerIndex open = Pyramid(3, 12);
  std::swap(open.frames[11].decode, open.frames[12].decode);
  std::string why;
  ASSERT_TRUE(FinishIndex(open, &why));
  const struct {
    const char* name;
    int64_t fs, fe;
    CutRun head;
    int64_t copyTo, leading, copyLast;
    CutRun tail;
  } rows[] = {
      {"from the reset", 12, 24, {}, 24, 1, 23, {}},
      {"over the reset", 0, 24, {}, 24, 0, 23, {}},
      {"from its leading frame", 11, 24, {11, 12, 0, 13}, 24, 1, 23, {}},
      // Frame 11 needs the reset, which the segment does not show.
      {"up to the reset", 0, 12, {}, 11, 0, 10, {11, 12, 0, 13}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CutPlan p = PlanContainerCut(open, r.fs, r.fe);
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_EQ(p.copyTo, r.copyTo);
    EXPECT_EQ(p.leading, r.leading);
    EXPECT_EQ(p.copyLast, r.copyLast);
    ExpectRuns(p, r.head, r.tail);
  }
}

TEST(ContainerPlan, EncoderTakesAParameterSetIdTheSourceLeavesFree) {
  EXPECT_EQ(FreeParameterSetId({0}), 1);
  EXPECT_EQ(FreeParameterSetId({0, 1, 2}), 3);
  std::vector<int> all;
  for (int i = 1; i < 32; ++i) all.push_back(i);
  EXPECT_EQ(FreeParameterSetId(all), 0);
  all.push_back(0);
  EXPECT_EQ(FreeParameterSetId(all), -1);
}

// An avcC record of x264's (High, level 1.1, one SPS and PPS, id 0).
const NalBytes kAvcc = {0x01, 0x64, 0x00, 0x0B, 0xFF, 0xE1, 0x00, 0x09, 0x67, 0x64, 0x00, 0x0B, 0xAC, 0xD9, 0x42,
                        0x8F, 0xC8, 0x01, 0x00, 0x05, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xFD, 0xF8, 0xF8, 0x00};

TEST(AvcConfig, ReadsBuildsAndRefusesShortRecords) {
  AvcConfig c;
  ASSERT_TRUE(ParseAvcConfig(kAvcc.data(), kAvcc.size(), c));
  EXPECT_EQ(c.profile, 0x64);
  EXPECT_EQ(c.level, 0x0B);
  EXPECT_EQ(c.lengthSize, 4);
  ASSERT_EQ(c.sps.size(), 1u);
  ASSERT_EQ(c.pps.size(), 1u);
  EXPECT_EQ(ParameterSetId({c.sps[0].data(), c.sps[0].size()}), 0);
  EXPECT_EQ(ParameterSetId({c.pps[0].data(), c.pps[0].size()}), 0);
  EXPECT_EQ(c.tail, (NalBytes{0xFD, 0xF8, 0xF8, 0x00}));
  EXPECT_EQ(BuildAvcConfig(c), kAvcc);

  // Two sets of each come back as two.
  c.sps.push_back(c.sps[0]);
  c.pps.push_back(c.pps[0]);
  AvcConfig again;
  const NalBytes both = BuildAvcConfig(c);
  ASSERT_TRUE(ParseAvcConfig(both.data(), both.size(), again));
  EXPECT_EQ(again.sps.size(), 2u);
  EXPECT_EQ(again.pps.size(), 2u);
  EXPECT_EQ(again.tail, c.tail);

  for (size_t n = 0; n < 20; ++n) {
    const NalBytes cut(kAvcc.begin(), kAvcc.begin() + long(n));
    EXPECT_FALSE(ParseAvcConfig(cut.data(), cut.size(), again)) << n;
  }
  NalBytes annexB = {0, 0, 0, 1, 0x67, 0x64};
  EXPECT_FALSE(ParseAvcConfig(annexB.data(), annexB.size(), again));
}

TEST(AvcConfig, NalUnitsBetweenTheirFramings) {
  const NalBytes annexB = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0xCC, 0, 0, 0, 1, 0x65, 0x01, 0x00};
  const std::vector<NalSpan> nals = SplitAnnexB(annexB.data(), annexB.size());
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(nals[0].type(), 7);
  EXPECT_EQ(nals[1].size, 3u);
  EXPECT_EQ(nals[2].type(), 5);
  EXPECT_EQ(nals[2].size, 2u);  // the trailing zero belongs to no unit

  const NalBytes prefixed = LengthPrefixed(nals, 4);
  std::vector<NalSpan> back;
  ASSERT_TRUE(SplitLengthPrefixed(prefixed.data(), prefixed.size(), 4, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(NalBytes(back[1].data, back[1].data + back[1].size), (NalBytes{0x68, 0xBB, 0xCC}));
  EXPECT_EQ(LengthPrefixed(nals, 2).size(), prefixed.size() - 6);

  // A length past the end, or a framing that does not exist.
  NalBytes lying = prefixed;
  lying[3] = 0x7F;
  EXPECT_FALSE(SplitLengthPrefixed(lying.data(), lying.size(), 4, back));
  EXPECT_FALSE(SplitLengthPrefixed(prefixed.data(), prefixed.size(), 3, back));
  EXPECT_FALSE(SplitLengthPrefixed(prefixed.data(), 2, 4, back));

  // A unit too long for a one-byte prefix.
  const NalBytes big(300, 0x41);
  EXPECT_TRUE(LengthPrefixed({{big.data(), big.size()}}, 1).empty());
  // Parameter set ids past their unit's end.
  const NalBytes shortSps = {0x67, 0x64, 0x00, 0x0B, 0x00};
  EXPECT_EQ(ParameterSetId({shortSps.data(), shortSps.size()}), -1);
}

TEST(HevcConfig, ReadsBuildsAndRefusesShortRecords) {
  HevcConfig c;
  c.head = NalBytes(22, 0);
  c.head[0] = 1;
  c.head[21] = 0x0F;  // one temporal layer, nested, 4-byte lengths
  c.lengthSize = 4;
  c.arrays = {{true, 32, {{0x40, 0x01, 0x0C}}},
              {true, 33, {{0x42, 0x01, 0x01}, {0x42, 0x01, 0x02}}},
              {false, 34, {{0x44, 0x01, 0xC1}}}};
  const NalBytes bytes = BuildHevcConfig(c);
  HevcConfig back;
  ASSERT_TRUE(ParseHevcConfig(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.head, c.head);
  EXPECT_EQ(back.lengthSize, 4);
  ASSERT_EQ(back.arrays.size(), 3u);
  EXPECT_TRUE(back.arrays[0].complete);
  EXPECT_FALSE(back.arrays[2].complete);
  EXPECT_EQ(back.arrays[1].units, c.arrays[1].units);
  EXPECT_EQ(HevcNalType({back.arrays[0].units[0].data(), 3}), 32);
  for (size_t n = 0; n + 1 < bytes.size(); ++n) {
    const NalBytes cut(bytes.begin(), bytes.begin() + long(n));
    EXPECT_FALSE(ParseHevcConfig(cut.data(), cut.size(), back)) << n;
  }
}

}  // namespace
}  // namespace tess::testing
