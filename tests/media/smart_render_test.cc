// The AVI render called on its own: what a request writes, and the result
// it reports (frames copied and re-encoded, audio packets, an abort).

#include "media/smart_render.h"

#include <gtest/gtest.h>

#include "job/job_record.h"
#include "job/options.h"
#include "media/media_probe.h"
#include "platform/file.h"
#include "platform/settings_store.h"
#include "tests/media/avi_fixtures.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

struct RenderEnv {
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  JobRecord job;
  AviRenderRequest request;

  // The dx50 fixture: 6 s at 25 fps, a keyframe every 12 frames, MP3 audio.
  RenderEnv() {
    WriteDefaultSettings();
    job.ui = &ui;
    request.sourcePath = dir / "dx50.avi";
    request.segmentPath = dir / "out.avi";
    std::string why;
    if (!MakeAviFixture(AviFixtures()[0], request.sourcePath, 6, &why)) throw std::runtime_error(why);
    bool fatal = false;
    if (!GetCompressionData(job, request.sourcePath, request.video, request.audio, request.info, &fatal))
      throw std::runtime_error("no media facts");
  }
};

TEST(SmartRender, ResultCountsTheFramesCopiedAndReencoded) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed";
  RenderEnv env;
  ASSERT_STREQ(AviFixtures()[0].name, "dx50");
  struct Case {
    double start, stop;
    int frames;
    int encoded;  // -1: some, but not all
  } cases[] = {
      {0.0, 6.0, 150, 0},   // the whole source is copied
      {0.48, 6.0, 138, 0},  // from a keyframe (frame 12)
      {0.2, 6.0, 145, 7},   // frames 5 to 11 up to the keyframe at 12
      {0.0, 2.0, 50, -1},   // the end cuts into the GOP of frame 48
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    SCOPED_TRACE(c.stop);
    env.request.start = c.start;
    env.request.stop = c.stop;
    const AviRenderResult r = AVI_SmartSplit(env.job, env.request);
    ASSERT_TRUE(r.ok) << env.ui.Dump();
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.stats.copiedFrames + r.stats.encodedFrames, c.frames);
    if (c.encoded >= 0)
      EXPECT_EQ(r.stats.encodedFrames, c.encoded);
    else
      EXPECT_GT(r.stats.encodedFrames, 0);
    EXPECT_GT(r.stats.copiedFrames, 0);
    EXPECT_GT(r.stats.audioPackets, 0);
    EXPECT_EQ(int(FrameMd5s(env.request.segmentPath).size()), c.frames);
  }
  EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
}

TEST(SmartRender, AnAbortLeavesNoFileAndNoMessage) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed";
  RenderEnv env;
  env.request.stop = 3.0;
  env.job.abortEvent.Set();
  const AviRenderResult r = AVI_SmartSplit(env.job, env.request);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(PathExists(env.request.segmentPath));
  EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
}

}  // namespace
}  // namespace tess::testing
