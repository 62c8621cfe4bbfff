// The smart split of files other writers made: dvgrab's Type-1 and Type-2
// captures, and ASF/WMV from ffmpeg and GStreamer's asfmux, whose segments
// are AVI files and are named so.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "tests/media/dv_fixture.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/preview/preview_fixtures.h"
#include "tests/support/test_util.h"
#include "tests/support/writer_fixtures.h"

namespace tess::testing {
namespace {

void MakeDirs(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

std::string FormatName(const std::string& path) {
  CommandResult r =
      RunCommand({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", path});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The segments stem_0000.avi, stem_0001.avi, ... in dir.
std::vector<std::string> AviSegments(const std::string& dir, const std::string& stem) {
  std::vector<std::string> out;
  for (int n = 0;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "_%04d.avi", n);
    const std::string path = dir + "/" + stem + name;
    if (!PathExists(path)) return out;
    out.push_back(path);
  }
}

// Every picture of a DV capture is copied: the segments, one after the
// other, decode to the source's pictures, and each keeps its DV type.
TEST(CliMedia, DvgrabCapturesSplitAndEditFrameForFrame) {
  if (!HaveFfmpeg() || !HaveProgram("dvgrab")) GTEST_SKIP() << "ffmpeg or dvgrab is not installed";
  TempDir dir;
  IsolatedHome home;
  const DvSource pal{"pal"};  // 1.6 s: 40 frames of 144000 bytes
  std::vector<std::string> raw = DvInputArgs(pal);
  raw.insert(raw.end(), {"-f", "dv"});
  for (const auto& [format, type] : {std::pair{"dv1", "iavs"}, std::pair{"dv2", "vids"}}) {
    SCOPED_TRACE(format);
    const std::string src = dir / (std::string("cap-") + format + ".avi");
    ASSERT_EQ(MakeByShell(DvgrabFromFfmpeg(raw, format, 40), src), "");
    ASSERT_EQ(FirstStreamType(src), type);
    const std::vector<std::string> frames = FrameMd5s(src);
    ASSERT_EQ(frames.size(), 40u);
    const std::string stem = std::string("cap-") + format;

    const std::string splitDir = dir / (std::string("split-") + format);
    MakeDirs(splitDir);
    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=2M", "-o", splitDir, "-y"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(HasLibraryLines(r.err)) << r.err;
    std::vector<std::string> joined;
    const std::vector<std::string> segments = AviSegments(splitDir, stem);
    EXPECT_GE(segments.size(), 3u);
    for (const std::string& s : segments) {
      EXPECT_EQ(FirstStreamType(s), type) << s;
      EXPECT_LE(GetFileSize64(s).value, 2 << 20) << s;
      for (const std::string& f : FrameMd5s(s)) joined.push_back(f);
    }
    EXPECT_EQ(joined, frames);

    const std::string editDir = dir / (std::string("edit-") + format);
    MakeDirs(editDir);
    r = RunCommand({CliPath(), src, "--mode=vid", "--editframe=5,30", "-o", editDir, "-y"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(HasLibraryLines(r.err)) << r.err;
    const std::string clip = editDir + "/" + stem + "_0000.avi";
    EXPECT_EQ(FirstStreamType(clip), type);
    EXPECT_EQ(FrameMd5s(clip), std::vector<std::string>(frames.begin() + 5, frames.begin() + 30));
  }
}

// The AVI route writes AVI whatever it reads: an ASF or WMV source's
// segments and clips end in .avi, the terminal says so, and the frames add
// up to those the source holds (GStreamer's file ends in packets FFmpeg
// cannot read: the split keeps to the pictures really there).
TEST(CliMedia, AsfAndWmvSegmentsAreAviFilesNamedAvi) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  IsolatedHome home;
  const std::string note =
      "tessaline-cli: The segments of this ASF or WMV file are written as AVI files and named with the extension .avi";
  std::vector<std::string> sources = {dir / "clip.asf"};
  ASSERT_EQ(MakeMedia(sources[0], {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "4", "-g", "12", "-b:v",
                                   "300k", "-f", "asf"}),
            "");
  if (HaveGstElements({"videotestsrc", "avenc_wmv2", "asfmux"})) {
    sources.push_back(dir / "gst.wmv");
    ASSERT_EQ(MakeByShell("gst-launch-1.0 -q videotestsrc num-buffers=100 ! "
                          "video/x-raw,width=160,height=120,framerate=25/1 ! "
                          "avenc_wmv2 bitrate=400000 gop-size=12 ! asfmux ! filesink location=\"$0\"",
                          sources[1]),
              "");
  }
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    const std::string stem = src.substr(src.rfind('/') + 1, src.rfind('.') - src.rfind('/') - 1);
    const size_t frames = FrameMd5s(src).size();
    ASSERT_GT(frames, 90u);
    const std::string splitDir = dir / ("split-" + stem);
    MakeDirs(splitDir);
    const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 3 + 1);
    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", size, "-o", splitDir, "-y"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, note + "\n")) << r.err;
    EXPECT_FALSE(HasLibraryLines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.out, "first " + splitDir + "/" + stem + "_0000.avi\n")) << r.out;
    const std::vector<std::string> segments = AviSegments(splitDir, stem);
    EXPECT_GE(segments.size(), 3u);
    EXPECT_EQ(ListDir(splitDir).size(), segments.size()) << "only .avi files";
    size_t written = 0;
    for (const std::string& s : segments) {
      EXPECT_EQ(FormatName(s), "avi") << s;
      written += FrameMd5s(s).size();
    }
    EXPECT_EQ(written, frames);

    const std::string editDir = dir / ("edit-" + stem);
    MakeDirs(editDir);
    r = RunCommand({CliPath(), src, "--mode=vid", "--edittime=0.5,2.5", "-o", editDir, "-y"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, note + "\n")) << r.err;
    const std::string clip = editDir + "/" + stem + "_0000.avi";
    EXPECT_EQ(FormatName(clip), "avi");
    EXPECT_EQ(FrameMd5s(clip).size(), 50u);
  }
}

}  // namespace
}  // namespace tess::testing
