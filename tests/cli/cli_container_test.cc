// The container route through the terminal program: what it cannot write
// in the source's own container yet is refused with one message that names
// the container, and nothing is left behind; a stream it cannot encode is
// cut at its keyframes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// Two seconds of a small test picture and a tone, through the codecs and
// muxer named in args (the output's extension chooses the muxer).
bool MakeClip(const std::vector<std::string>& args, const std::string& path) {
  std::vector<std::string> a = {"ffmpeg", "-y",    "-v", "error",
                                "-f",     "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                "-f",     "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                "-t",     "2"};
  a.insert(a.end(), args.begin(), args.end());
  std::string why;
  const bool ok = RunFfmpegStored(a, path, &why);
  if (!ok) ADD_FAILURE() << why;
  return ok;
}

TEST(CliContainer, RefusesWhatItCannotWriteInTheSourcesContainer) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  const std::string tail =
      " file in its own container.\nNothing was written. The Standard and Raw Split modes split any file.\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {"v.webm",
       {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus"},
       "tessaline-cli: error: The Video File Smart Split cannot yet cut VP8 video in this WebM" + tail},
      {"v.ts",
       {"-c:v", "libx265", "-x265-params", "log-level=error", "-c:a", "mp2"},
       "tessaline-cli: error: The Video File Smart Split cannot yet cut HEVC video in this MPEG transport stream" +
           tail},
      {"v.m2ts",
       {"-c:v", "libx265", "-x265-params", "log-level=error", "-c:a", "ac3", "-mpegts_m2ts_mode", "1"},
       "tessaline-cli: error: The Video File Smart Split cannot yet cut HEVC video in this M2TS transport stream" +
           tail},
      {"named.mp4",
       {"-c:v", "libx264", "-c:a", "aac", "-f", "matroska"},
       "tessaline-cli: error: The name of this file ends in .mp4, but it holds a Matroska file.\nIts segments would "
       "be named for one container and hold another: nothing was written.\n"},
      // A program stream the route does not take (MPEG-1 video in MPEG-2
      // packs) keeps the MPEG-2 warning, which ends the job.
      {"v.vob",
       {"-c:v", "mpeg1video", "-c:a", "mp2", "-f", "vob"},
       "tessaline-cli: warning: The Video File Smart Split option can only be used to split MPEG-1 and AVI format "
       "files.\nMPEG-2 format files can only be split using the Standard or Raw Split modes.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / row.name;
    ASSERT_TRUE(MakeClip(row.args, src));
    for (const char* edit : {"", "--editframe=10,30"}) {
      std::vector<std::string> argv = {CliPath(), src, "--mode=vid", "--size=20"};
      if (*edit) argv.push_back(edit);
      const CommandResult r = RunCommand(argv);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(r.err, row.message);
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{row.name});
    }
  }
}

// Bytes of the first audio stream decoded to mono 16-bit samples.
size_t AudioBytes(const std::string& path) {
  return RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-"}).out.size();
}

// Theora (a keyframe every 10 frames) has no encoder in the route: cuts
// move back to the keyframe before them, one warning says so, and every
// frame is copied, none lost or doubled. A clip ends where it was asked.
TEST(CliContainer, AStreamNothingEncodesIsCutAtKeyframesWithOneWarning) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "keys.mkv";
  ASSERT_TRUE(MakeClip({"-c:v", "libtheora", "-g", "10", "-q:v", "6", "-c:a", "aac"}, src));
  const std::string warning =
      "tessaline-cli: warning: The Video File Smart Split cannot encode Theora video again, so it cannot cut it "
      "between keyframes.\nEach segment starts at the keyframe before its planned start.\n";
  const std::vector<std::string> source = FrameMd5s(src);
  ASSERT_EQ(source.size(), 50u);
  const std::string shape = RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                        "format=format_name:stream=codec_name", "-of", "csv=p=0", src})
                                .out;

  CommandResult r =
      RunCommand({CliPath(), src, "--mode=vid", "-q", "--size=" + std::to_string(ReadFile(src).size() / 1024 / 3 - 1)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  std::vector<std::string> frames;
  size_t audio = 0, parts = 0;
  for (char name[16]; std::snprintf(name, sizeof name, "keys_%04zu.mkv", parts), PathExists(dir / name); ++parts) {
    SCOPED_TRACE(name);
    const std::string part = dir / name;
    EXPECT_EQ(RunCommand({"ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of",
                          "csv=p=0", part})
                  .out,
              shape);
    EXPECT_EQ(Decode(part).complaints, 0);
    EXPECT_EQ(frames.size() % 10, 0u) << "starts at a keyframe";
    for (const std::string& f : FrameMd5s(part)) frames.push_back(f);
    audio += AudioBytes(part);
  }
  EXPECT_GE(parts, 3u);
  EXPECT_EQ(frames, source);
  EXPECT_EQ(audio, AudioBytes(src));

  for (const std::string& name : ListDir(dir.path()))
    if (name != "keys.mkv") ::unlink((dir / name).c_str());
  r = RunCommand({CliPath(), src, "--mode=vid", "-q", "--editframe=15,37"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(FrameMd5s(dir / "keys_0000.mkv"), std::vector<std::string>(source.begin() + 10, source.begin() + 37));
}

}  // namespace
}  // namespace tess::testing
