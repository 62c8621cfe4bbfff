// The AVI smart split and edit on fixtures of every codec, checked by
// ffmpeg's decoder: each segment plays, keeps the source's compression,
// and together they hold the source's frames, none lost or doubled.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "container/segment_set.h"
#include "job/job_record.h"
#include "job/options.h"
#include "media/avi_smart_splitter.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "tests/media/avi_env.h"
#include "tests/media/avi_fixtures.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

#define REQUIRE_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed"

// What the segments of a cut show against the source.
struct CutReport {
  int frames = 0;
  int identical = 0;
  double minPsnr = 99, sumPsnr = 0;
  int reencoded = 0;
};

// Checks segments that hold the source's frames from firstFrame on: each
// decodes cleanly with the source's codec and tag, each frame is the
// source's frame at its place (identical, or closer to it than to its
// neighbours), and the audio lasts as long as the video.
void CheckSegments(const AviFixture& f, const std::vector<std::string>& source, const std::vector<std::string>& srcMd5,
                   const std::vector<std::string>& segments, int firstFrame, CutReport& report, bool hasAudio = true) {
  int at = firstFrame;
  for (const std::string& seg : segments) {
    SCOPED_TRACE(seg);
    DecodeResult d = Decode(seg);
    EXPECT_EQ(d.exitCode, 0);
    EXPECT_EQ(d.complaints, 0) << d.text;
    StreamFacts v = ProbeStream(seg, "v");
    if (*f.fourcc) {
      EXPECT_EQ(v.tag, f.fourcc);
    }
    std::vector<std::string> md5 = FrameMd5s(seg);
    std::vector<std::string> luma = LumaFrames(seg);
    ASSERT_EQ(md5.size(), luma.size());
    ASSERT_GE(md5.size(), 2u);
    for (size_t j = 0; j < md5.size(); ++j) {
      const size_t k = size_t(at) + j;
      ASSERT_LT(k, source.size()) << "more frames than the source";
      if (md5[j] == srcMd5[k]) {
        ++report.identical;
        continue;
      }
      const double p = Psnr(luma[j], source[k]);
      ++report.reencoded;
      report.sumPsnr += p;
      report.minPsnr = std::min(report.minPsnr, p);
      EXPECT_GT(p, 30) << "frame " << j;
      if (k > 0) {
        EXPECT_GT(p, Psnr(luma[j], source[k - 1])) << "frame " << j << " is the source's previous frame";
      }
      if (k + 1 < source.size()) {
        EXPECT_GT(p, Psnr(luma[j], source[k + 1])) << "frame " << j << " is the next frame";
      }
    }
    if (hasAudio) {
      auto [audio, longest] = AudioPacketSeconds(seg);
      const double video = double(md5.size()) / 25.0;
      EXPECT_NEAR(audio, video, longest + 1e-3) << "audio " << audio << " s, video " << video << " s";
    }
    at += int(md5.size());
    report.frames += int(md5.size());
  }
}

class AviCodecs : public ::testing::TestWithParam<AviFixture> {};

TEST_P(AviCodecs, SplitAndEditKeepFramesAndCompression) {
  REQUIRE_FFMPEG();
  const AviFixture& f = GetParam();
  AviEnv env;
  const std::string src = env.dir / (std::string(f.name) + ".avi");
  std::string why;
  ASSERT_TRUE(MakeAviFixture(f, src, 6, &why)) << why;
  const std::vector<std::string> srcLuma = LumaFrames(src);
  const std::vector<std::string> srcMd5 = FrameMd5s(src);
  ASSERT_EQ(srcLuma.size(), srcMd5.size());
  const StreamFacts srcVideo = ProbeStream(src, "v");
  const StreamFacts srcAudio = ProbeStream(src, "a");

  // A split into about four segments.
  const uint32_t sizeKB = uint32_t(GetFileSize64(src).value / 1024 / 4);
  Outcome o = env.Split(src, sizeKB);
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  std::vector<std::string> segs = env.Segments(src);
  ASSERT_GE(segs.size(), 3u);
  EXPECT_EQ(o.segmentsCreated, int(segs.size()));
  EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
  for (const auto& seg : segs) {
    EXPECT_EQ(ProbeStream(seg, "v").codec, srcVideo.codec);
    EXPECT_EQ(ProbeStream(seg, "v").tag, srcVideo.tag);
    EXPECT_EQ(ProbeStream(seg, "a").codec, srcAudio.codec);
  }
  CutReport split;
  CheckSegments(f, srcLuma, srcMd5, segs, 0, split, f.hasAudio());
  EXPECT_EQ(split.frames, int(srcMd5.size())) << "frames lost or doubled";
  if (f.intraOnly) {
    EXPECT_EQ(split.identical, split.frames);
  }
  EXPECT_GE(split.identical * 100, split.frames * 70) << "copied frames should be the great majority";
  std::printf(
      "[ %s split ] %zu segments, %d of %d frames copied bit-identical (%.1f%%), re-encoded PSNR mean %.1f "
      "min %.1f dB\n",
      f.name, segs.size(), split.identical, split.frames, 100.0 * split.identical / split.frames,
      split.reencoded ? split.sumPsnr / split.reencoded : 0.0, split.reencoded ? split.minPsnr : 0.0);
  for (const auto& seg : segs) DeleteFile(seg);

  // An edit whose start falls inside a GOP (keyframes every 12 frames).
  o = env.Edit(src, 33, 103, true);
  ASSERT_TRUE(o.done()) << env.ui.Dump();
  EXPECT_EQ(o.segmentsCreated, 1);
  segs = env.Segments(src);
  ASSERT_EQ(segs.size(), 1u);
  CutReport edit;
  CheckSegments(f, srcLuma, srcMd5, segs, 33, edit, f.hasAudio());
  EXPECT_EQ(edit.frames, 70);
  std::printf("[ %s edit 33-103 ] %d of %d frames copied, re-encoded PSNR mean %.1f dB\n", f.name, edit.identical,
              edit.frames, edit.reencoded ? edit.sumPsnr / edit.reencoded : 0.0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AviCodecs, ::testing::ValuesIn(AviFixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tess::testing
