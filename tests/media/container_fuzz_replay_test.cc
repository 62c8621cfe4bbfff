// Replays damaged MP4, Matroska, WebM, transport and program stream files through the container route's
// fuzz entry point, so the normal and sanitizer builds check its readers
// and its packet path on every run.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fuzz/container_media_entry.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Damage typical of broken files: flipped bits, box names and EBML ids in
// odd places, lengths made huge, truncation.
Bytes Mutate(Bytes d, Rng& r) {
  static const Bytes tokens[] = {{'m', 'o', 'o', 'v'}, {'m', 'd', 'a', 't'},    {'s', 't', 's', 'z'},
                                 {'c', 't', 't', 's'}, {'e', 'l', 's', 't'},    {0x1F, 0x43, 0xB6, 0x75},
                                 {0xA3, 0x81},         {0x1C, 0x53, 0xBB, 0x6B}};
  // One to five edits, each working on the result of the one before. An erase can empty a small
  // input, and then the loop must stop, as there is no position left to pick.
  const int edits = 1 + int(r.Below(5));
  for (int e = 0; e < edits && !d.empty(); ++e) {
    const size_t at = r.Below(d.size());
    switch (r.Below(5)) {
      case 0: d[at] ^= uint8_t(1u << r.Below(8)); break;
      case 1: {
        const Bytes& t = tokens[r.Below(sizeof tokens / sizeof *tokens)];
        // The insert moves everything behind it, so sizes and offsets stored in the file no longer
        // agree with the data.
        d.insert(d.begin() + long(at), t.begin(), t.end());
        break;
      }
      case 2:
        for (size_t i = at; i < d.size() && i < at + 4; ++i) d[i] = 0xFF;
        break;
      // At least three quarters stay: of 1000 bytes, position 200 keeps 750 and position 900 keeps
      // 900.
      case 3: d.resize(std::max<size_t>(at, d.size() * 3 / 4)); break;
      // Removes up to 63 bytes, cut off at the end of the data; a draw of 0 removes none.
      default: d.erase(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + r.Below(64)))); break;
    }
  }
  return d;
}

TEST(ContainerFuzzReplay, DamagedFilesEndCleanlyAndLeaveNothing) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  std::vector<Bytes> seeds;
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "16k"};
  // Each recipe asks for a keyframe every 8 frames, so the 30 frames of a clip hold several places
  // to cut.
  const struct {
    const char* name;
    std::vector<std::string> video, audio;
  } recipes[] = {
      {"seed.mp4", {"-c:v", "libx264", "-bf", "2", "-g", "8"}, aac},
      {"seed.mkv", {"-c:v", "libx264", "-bf", "2", "-g", "8"}, aac},
      {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "keyint=8:open-gop=0:log-level=error"}, aac},
      {"vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "8"}, {"-c:a", "libopus"}},
      {"mpeg4.mkv",
       {"-c:v", "mpeg4", "-bf", "2", "-flags", "+cgop", "-sc_threshold", "1000000000", "-g", "8"},
       {"-c:a", "libmp3lame"}},
      {"seed.ts", {"-c:v", "mpeg2video", "-bf", "2", "-g", "8"}, aac},
      {"seed.vob", {"-c:v", "mpeg2video", "-bf", "2", "-g", "8", "-f", "vob"}, {"-c:a", "mp2", "-ar", "32000"}}};
  for (const auto& recipe : recipes) {
    const std::string p = dir / recipe.name;
    std::vector<std::string> args = {"ffmpeg", "-y",    "-v", "error",
                                     "-f",     "lavfi", "-i", "testsrc2=size=64x48:rate=25",
                                     "-f",     "lavfi", "-i", "sine=sample_rate=8000",
                                     "-t",     "1.2"};
    // The codec options must follow both inputs, because ffmpeg applies options to the next file
    // named, here the output.
    args.insert(args.end(), recipe.video.begin(), recipe.video.end());
    args.insert(args.end(), recipe.audio.begin(), recipe.audio.end());
    ASSERT_TRUE(RunFfmpegStored(args, p));
    seeds.push_back(ReadFile(p));
  }
  const char* corpus = std::getenv("TESS_WRITE_FUZZ_CORPUS");  // NOLINT(concurrency-mt-unsafe): one thread here
  // One generator with a fixed start serves all files, so runs repeat exactly, but a recipe added
  // or changed in the middle gives the later files other damage.
  Rng r{0xc0417a1u};
  int cases = 0;
  for (const Bytes& seed : seeds) {
    for (int i = 0; i < 20; ++i) {
      // The first case of each file is the undamaged one.
      const Bytes d = i == 0 ? seed : Mutate(seed, r);
      // Written before the case runs, so an input that crashes the process is already on disk.
      if (corpus) WriteFile(std::string(corpus) + "/container_" + std::to_string(cases), d);
      TempDir work;
      // The number leads back to the input: case 47 is 2 * 20 + 7, the eighth case of the third
      // recipe, hevc.mp4.
      EXPECT_TRUE(fuzzing::RunContainerMediaCase(d.data(), d.size(), work.path())) << "case " << cases;
      ++cases;
    }
  }
  // Seven recipes of 20 cases each; a new recipe changes this total.
  EXPECT_EQ(cases, 140);
}

}  // namespace
}  // namespace tess::testing
