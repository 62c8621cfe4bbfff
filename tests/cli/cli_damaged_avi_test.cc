// AVI sources whose index or header does not match their stream: a piped
// recording with no idx1, a truncated download, a damaged idx1. The smart
// split keeps every frame ffmpeg decodes from them, or fails and leaves
// nothing behind; it never ends with exit 0 on a short result.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/media/damaged_avi.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

struct Damage {
  const char* name;
  std::vector<std::string> encode;  // ffmpeg arguments, without the output
  double keep = 1.0;                // the share of the file kept
  int indexKept = -1;               // idx1 entries kept, 0 for one outside the file, -1 for all
  const char* warning;              // what the terminal says, "" for nothing
};

std::vector<Damage> Damages() {
  return {
      {"piped_mpeg4", EncodeTestClip(200, {"-c:v", "mpeg4", "-bf", "2", "-g", "12", "-q:v", "4"}, true), 1.0, -1,
       "really holds 200 video frames (8.00 seconds)"},
      {"mjpeg_no_idx1", EncodeTestClip(100, {"-c:v", "mjpeg", "-q:v", "5"}, true), 1.0, -1,
       "really holds 100 video frames (4.00 seconds)"},
      {"h264_cut_to_10_percent", EncodeTestClip(400, {"-c:v", "libx264", "-bf", "3", "-g", "12", "-crf", "26"}, false),
       0.1, -1, "warning: The source file's index is missing or damaged, or the end of the file is cut off."},
      {"idx1_entry_outside", EncodeTestClip(29, {"-c:v", "mjpeg", "-q:v", "5"}, false), 1.0, 0, ""},
      // Empty chunks at the start (the encoder's delay) are in the header's
      // length but not in the demuxer's index.
      {"xvid_idx1_cut_short", EncodeTestClip(100, {"-c:v", "libxvid", "-bf", "2", "-g", "12", "-q:v", "4"}, false), 1.0,
       60, "really holds 98 video frames (3.92 seconds)"},
  };
}

// The source, made and damaged as the row says.
void MakeSource(const Damage& d, const std::string& path) {
  std::string why;
  ASSERT_TRUE(RunFfmpegStored(d.encode, path, &why)) << why;
  if (d.keep < 1.0) {
    std::vector<uint8_t> bytes = ReadFile(path);
    bytes.resize(size_t(double(bytes.size()) * d.keep));
    WriteFile(path, bytes);
  }
  if (d.indexKept >= 0) {
    ASSERT_TRUE(CutIndex(path, size_t(d.indexKept)));
  }
}

int64_t SegmentFrames(const std::string& dir, int count) {
  int64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "src_%04d.avi", i);
    sum += DecodedFrames(dir + "/" + name);
  }
  return sum;
}

TEST(CliDamagedAvi, EveryDecodableFrameReachesTheSegments) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / "src.avi";
    MakeSource(d, src);
    const int64_t source = DecodedFrames(src);
    ASSERT_GT(source, 1);

    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=100000", "-y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "error:")) << r.err;
    EXPECT_EQ(Contains(r.err, *d.warning ? d.warning : "warning:"), *d.warning != 0) << r.err;
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"src.avi", "src_0000.avi"}));
    EXPECT_EQ(SegmentFrames(dir.path(), 1), source) << r.err;

    // A clip over the second half keeps the frames the source holds there.
    ::unlink((dir / "src_0000.avi").c_str());
    const std::string clip = "--editframe=" + std::to_string(source / 2) + "," + std::to_string(source * 4);
    r = RunCommand({CliPath(), src, "--mode=vid", clip, "-y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(DecodedFrames(dir / "src_0000.avi"), source - source / 2) << r.err;
  }
}

// Segments sized from the real frames, not from the header's placeholder
// length, which would plan one segment of 6,000 seconds.
TEST(CliDamagedAvi, PipedRecordingSplitsIntoSeveralSegments) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "src.avi";
  MakeSource(Damages()[0], src);
  const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 4);
  CommandResult r = RunCommand({CliPath(), src, "--mode=vid", size, "-y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> files = ListDir(dir.path());
  const int segments = int(files.size()) - 1;
  EXPECT_GE(segments, 4) << r.err;
  EXPECT_EQ(SegmentFrames(dir.path(), segments), 200) << r.err;
}

// A source with no frame in its stream ends in an error, with no file.
TEST(CliDamagedAvi, SourceWithoutFramesFailsAndLeavesNothing) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "src.avi";
  MakeSource(Damages()[2], src);
  std::vector<uint8_t> bytes = ReadFile(src);
  // The headers and the list tag, and not one chunk of the stream.
  bytes.resize(size_t(std::string(bytes.begin(), bytes.end()).find("movi") + 4));
  WriteFile(src, bytes);
  for (const char* job : {"--size=100000", "--edittime=0,1"}) {
    SCOPED_TRACE(job);
    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", job, "-y"});
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "error:")) << r.err;
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"src.avi"});
  }
}

}  // namespace
}  // namespace tess::testing
