// Sound against picture in the AVI smart split and edit, on files from
// mencoder (an audio delay in the header, plain MP3, PCM) and GStreamer
// (VBR MP3 behind a constant-rate header, and CBR): every burst stays on
// its flash in every segment, as it is in the source.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "tests/media/avi_env.h"
#include "tests/media/sync_fixtures.h"
#include "tests/mpeg/ffmpeg_fixture.h"

namespace tess::testing {
namespace {

// A sound may be off its picture by this much, and a segment off the
// source by half an audio frame (a copied stream starts on a frame).
constexpr double kSyncLimit = 0.040;
constexpr double kHalfFrame = 0.5 * 1152 / 44100 + 0.003;

// The offset of each flash's burst (burst onset less flash time) in a file.
struct SyncReport {
  std::vector<double> offsets;
  int frames = 0;
};

// Every flash has its burst within the limit; every burst away from the
// file's ends has its flash.
SyncReport CheckSync(const std::string& path) {
  SCOPED_TRACE(path);
  const Flashes flashes = FindFlashes(path);
  const Bursts bursts = FindBursts(path);
  const double end = double(flashes.frames) / kSyncFps;
  SyncReport r;
  r.frames = flashes.frames;
  for (double f : flashes.at) {
    double best = 1e9;
    for (double b : bursts.at)
      if (std::abs(b - f) < std::abs(best)) best = b - f;
    EXPECT_LE(std::abs(best), kSyncLimit) << "the flash at " << f << " s has its burst " << best * 1000 << " ms off";
    if (std::abs(best) < 0.5) r.offsets.push_back(best);
  }
  for (double b : bursts.at) {
    if (b < 0.06 || b > end - 0.06) continue;
    bool near = false;
    for (double f : flashes.at) near = near || std::abs(b - f) <= kSyncLimit;
    EXPECT_TRUE(near) << "the burst at " << b << " s has no flash";
  }
  return r;
}

// The offsets as mplayer's demuxer reads the file (its start fields
// included): mencoder writes what it plays to PCM, which ffmpeg then
// times. Nothing without mencoder.
std::optional<std::vector<double>> MplayerOffsets(const std::string& path) {
  if (RunCommand({"sh", "-c", "command -v mencoder >/dev/null"}).exitCode != 0) return std::nullopt;
  const std::string out = path + ".mplayer.avi";
  CommandResult r = RunCommand({"mencoder", path, "-really-quiet", "-oac", "pcm", "-ovc", "copy", "-o", out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<double> offsets = CheckSync(out).offsets;
  DeleteFile(out);
  return offsets;
}

std::string Millis(const std::vector<double>& offsets) {
  std::string s;
  for (double o : offsets) s += " " + std::to_string(std::lround(o * 1000));
  return s;
}

class AvSync : public ::testing::TestWithParam<SyncFixture> {};

TEST_P(AvSync, SplitAndEditKeepEverySoundOnItsPicture) {
  const SyncFixture& f = GetParam();
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed";
  if (!HaveWriter(f)) GTEST_SKIP() << f.tool << " is not installed";
  AviEnv env;
  const std::string src = env.dir / (std::string(f.name) + ".avi");
  std::string why;
  ASSERT_TRUE(MakeSyncFixture(f, src, &why)) << why;
  const SyncReport source = CheckSync(src);
  ASSERT_EQ(source.offsets.size(), 4u) << "the source's flashes and bursts";
  const double sourceOffset = source.offsets[0];

  struct Cut {
    const char* what;
    bool edit;
  };
  for (const Cut c : {Cut{"split", false}, Cut{"edit", true}}) {
    SCOPED_TRACE(c.what);
    const Outcome o =
        c.edit ? env.Edit(src, 20, 80, true) : env.Split(src, uint32_t(GetFileSize64(src).value / 1024 / 4));
    ASSERT_TRUE(o.done()) << env.ui.Dump();
    EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
    const std::vector<std::string> segs = env.Segments(src);
    ASSERT_GE(segs.size(), c.edit ? 1u : 3u);
    int frames = 0;
    std::string shown;
    for (const std::string& seg : segs) {
      const SyncReport s = CheckSync(seg);
      // The first segment carries the source's audio delay.
      if (seg == segs[0]) {
        const std::optional<std::vector<double>> mplayer = MplayerOffsets(seg);
        if (mplayer) {
          ASSERT_EQ(mplayer->size(), s.offsets.size());
          for (size_t i = 0; i < s.offsets.size(); ++i)
            EXPECT_NEAR((*mplayer)[i], s.offsets[i], 0.005) << "mplayer plays " << seg << " otherwise";
        }
      }
      frames += s.frames;
      for (double off : s.offsets)
        EXPECT_NEAR(off, sourceOffset, kHalfFrame)
            << seg << ": the source's sound is " << sourceOffset * 1000 << " ms off its picture";
      shown += " |" + Millis(s.offsets);
      DeleteFile(seg);
    }
    EXPECT_EQ(frames, c.edit ? 60 : source.frames) << "frames lost or doubled";
    std::printf("[ %s %s ] source%s ms, segments%s ms\n", f.name, c.what, Millis(source.offsets).c_str(),
                shown.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, AvSync, ::testing::ValuesIn(SyncFixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tess::testing
