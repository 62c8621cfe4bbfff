// AVI sources written by mencoder rather than ffmpeg: XviD's packed
// B-frames with not-coded frames in a still stretch, and uncompressed
// YUY2. A split and an edit keep every frame mplayer and ffmpeg count,
// and the frames they copy decode to the source's pictures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "media/bitstream.h"
#include "tests/media/avi_fixtures.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

constexpr int kWidth = 176, kHeight = 144;

bool HaveMencoder() {
  static const bool have =
      HaveFfmpeg() && RunCommand({"sh", "-c", "command -v mencoder && command -v mplayer"}).exitCode == 0;
  return have;
}

// Two seconds of motion, a still picture of colour for stillSeconds, two
// seconds of motion.
std::vector<std::string> StillStretch(const std::string& colour = "gray", int stillSeconds = 2) {
  const std::string size = "size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25:duration=";
  return {"ffmpeg",
          "-y",
          "-v",
          "error",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=" + size + "2",
          "-f",
          "lavfi",
          "-i",
          "color=c=" + colour + ":" + size + std::to_string(stillSeconds),
          "-f",
          "lavfi",
          "-i",
          "testsrc2=" + size + "2",
          "-filter_complex",
          "[0][1][2]concat=n=3:v=1:a=0,format=yuv420p"};
}

struct Writer {
  const char* name;
  std::vector<std::string> video;  // mencoder's video options
  const char* tag;
  int minCopied;  // of every hundred frames, at least this many copied bit-identical
};

std::vector<Writer> Writers() {
  return {
      // Packed B-frames; frame dropping makes not-coded frames where the
      // picture stands still.
      {"xvid_packed", {"-ovc", "xvid", "-xvidencopts", "bitrate=400:packed:frame_drop_ratio=50"}, "XVID", 60},
      {"yuy2", {"-ovc", "raw", "-vf", "format=yuy2"}, "YUY2", 100},
  };
}

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

bool MakeSource(const Writer& w, const std::string& path, std::string* why) {
  std::vector<std::string> writer = {"mencoder", "-really-quiet", "{in}", "-nosound"};
  writer.insert(writer.end(), w.video.begin(), w.video.end());
  writer.insert(writer.end(), {"-o", "{out}"});
  return RunWriterStored(StillStretch(), ".y4m", writer, path, why);
}

int64_t Packets(const std::string& path) {
  CommandResult r = RunCommand({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_packets", "-of", "csv=p=0", path});
  return r.out.empty() ? -1 : std::atoll(r.out.c_str());
}

// The frames mplayer plays: the count of its last status line.
int64_t MplayerFrames(const std::string& path) {
  CommandResult r = RunCommand({"mplayer", "-vo", "null", "-nosound", "-benchmark", path});
  const size_t at = r.out.rfind("V:");
  if (at == std::string::npos) return -1;
  std::istringstream in(r.out.substr(at + 2));
  std::string seconds, frames;
  in >> seconds >> frames;
  return std::atoll(frames.c_str());
}

std::vector<std::string> Luma(const std::string& path, const char* fpsMode) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", fpsMode, "-f",
                                "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::string> frames;
  const size_t n = size_t(kWidth) * kHeight;
  for (size_t at = 0; at + n <= r.out.size(); at += n) frames.push_back(r.out.substr(at, n));
  return frames;
}

// The source's picture at each frame: a packed AVI's chunks keep their
// times, and a not-coded frame, which decodes to nothing, shows the
// picture before it.
std::vector<std::string> SourcePictures(const std::string& path, int64_t frames) {
  CommandResult r = RunCommand({"ffmpeg", "-hide_banner", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                "-vf", "showinfo", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  const size_t n = size_t(kWidth) * kHeight;
  std::vector<std::string> out;
  int64_t first = -1;
  size_t i = 0;
  for (size_t at = r.err.find(" pts:"); at != std::string::npos && (i + 1) * n <= r.out.size();
       at = r.err.find(" pts:", at + 1), ++i) {
    const int64_t t = std::atoll(r.err.c_str() + at + 5);
    if (first < 0) first = t;
    while (!out.empty() && int64_t(out.size()) < t - first) out.push_back(out.back());
    if (int64_t(out.size()) == t - first) out.push_back(r.out.substr(i * n, n));
  }
  while (!out.empty() && int64_t(out.size()) < frames) out.push_back(out.back());
  return out;
}

// Whether each video packet of an unpacked MPEG-4 stream, in decode
// order, is a not-coded VOP, and whether it is a B-VOP; read with the
// program's own parser from ffprobe's dump of the packets.
std::vector<PictureKind> PacketKinds(const std::string& path) {
  CommandResult r =
      RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-show_data", path});
  std::vector<std::vector<uint8_t>> packets;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[PACKET]") packets.emplace_back();
    if (packets.empty() || line.size() < 10 || line[8] != ':') continue;
    std::istringstream hex(line.substr(10, 40));
    std::string word;
    while (hex >> word)
      for (size_t i = 0; i + 1 < word.size(); i += 2)
        packets.back().push_back(uint8_t(std::stoi(word.substr(i, 2), nullptr, 16)));
  }
  std::vector<PictureKind> kinds;
  Mpeg4Vol vol;
  for (const auto& p : packets) {
    if (!vol.valid) ParseMpeg4Vol(p.data(), p.size(), vol);
    kinds.push_back(ParseMpeg4Packet(p.data(), p.size(), vol.valid ? &vol : nullptr).kind);
  }
  return kinds;
}

// A segment's picture at each of its frames. Decoders give nothing for a
// copied not-coded frame: it shows the picture of the frame before it.
std::vector<std::string> SegmentPictures(const std::string& path, bool mpeg4) {
  std::vector<std::string> decoded = Luma(path, "passthrough");
  if (!mpeg4) return decoded;
  // Display order: a B-frame shows before the anchor decoded ahead of it.
  std::vector<bool> notCoded;
  int held = -1;  // 1 a not-coded anchor, 0 another
  for (PictureKind k : PacketKinds(path)) {
    if (k == PictureKind::Bidirectional) {
      notCoded.push_back(false);
      continue;
    }
    if (held >= 0) notCoded.push_back(held == 1);
    held = k == PictureKind::NotCoded;
  }
  if (held >= 0) notCoded.push_back(held == 1);
  std::vector<std::string> out;
  size_t next = 0;
  for (bool n : notCoded) {
    if (n && !out.empty())
      out.push_back(out.back());
    else if (next < decoded.size())
      out.push_back(decoded[next++]);
  }
  return out;
}

struct Outcome {
  int64_t frames = 0, mplayer = 0, copied = 0, far = 0;  // far: frames unlike the source's
};

// The segments (or clip) against the source's frames from first on.
Outcome Compare(const std::vector<std::string>& segments, const std::vector<std::string>& source, size_t first,
                bool mpeg4) {
  Outcome o;
  size_t at = first;
  for (const std::string& s : segments) {
    o.frames += Packets(s);
    o.mplayer += MplayerFrames(s);
    for (const std::string& picture : SegmentPictures(s, mpeg4)) {
      if (at >= source.size()) break;
      if (picture == source[at])
        ++o.copied;
      else if (Psnr(picture, source[at]) < 30)
        ++o.far;
      ++at;
    }
  }
  return o;
}

class CliWriters : public ::testing::TestWithParam<Writer> {};

TEST_P(CliWriters, SplitAndEditKeepEveryFrame) {
  if (!HaveMencoder()) GTEST_SKIP() << "mencoder and mplayer are not installed";
  const Writer& w = GetParam();
  const bool mpeg4 = std::string(w.tag) == "XVID";
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "src.avi";
  std::string why;
  ASSERT_TRUE(MakeSource(w, src, &why)) << why;
  ASSERT_EQ(ProbeStream(src, "v").tag, w.tag);
  const int64_t frames = Packets(src);
  ASSERT_GT(frames, 140);
  ASSERT_EQ(MplayerFrames(src), frames);
  const std::vector<std::string> source = SourcePictures(src, frames);
  ASSERT_GE(int64_t(source.size()), frames);

  for (const char* out : {"split", "clip"}) ASSERT_EQ(::mkdir((dir / out).c_str(), 0755), 0);
  const std::string size = "--size=" + std::to_string(ReadFile(src).size() / 1024 / 4);
  CommandResult r = RunCommand({CliPath(), src, "--mode=vid", size, "-o", dir / "split", "-y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> segments;
  for (const std::string& name : ListDir(dir / "split")) segments.push_back(dir / ("split/" + name));
  EXPECT_GE(segments.size(), 3u);
  Outcome o = Compare(segments, source, 0, mpeg4);
  EXPECT_EQ(o.frames, frames);
  EXPECT_EQ(o.mplayer, frames);
  EXPECT_EQ(o.far, 0);
  EXPECT_GE(o.copied * 100, frames * w.minCopied) << o.copied << " of " << frames;

  // A clip from inside the first stretch of motion to inside the last.
  const int64_t start = 30, stop = 130;
  r = RunCommand({CliPath(), src, "--mode=vid", "--editframe=" + std::to_string(start) + "," + std::to_string(stop),
                  "-o", dir / "clip", "-y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> clip = {dir / "clip/src_0000.avi"};
  o = Compare(clip, source, size_t(start), mpeg4);
  EXPECT_EQ(o.frames, stop - start);
  EXPECT_EQ(o.mplayer, stop - start);
  EXPECT_EQ(o.far, 0);
  EXPECT_GE(o.copied * 100, (stop - start) * w.minCopied / 2) << o.copied << " of " << stop - start;
}

// Frames 50 to 74 are black: XviD writes most of them as not-coded frames,
// which the black-frame search counts as frames of their own, both ways.
TEST(CliWritersFind, BlackStretchOfPackedXvidFoundAtItsEnds) {
  if (!HaveMencoder()) GTEST_SKIP() << "mencoder and mplayer are not installed";
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "black.avi";
  const std::vector<std::string> source = StillStretch("black", 1);
  const std::vector<std::string> writer = {
      "mencoder", "-really-quiet", "{in}",         "-nosound",
      "-ovc",     "xvid",          "-xvidencopts", "bitrate=400:packed:frame_drop_ratio=50",
      "-o",       "{out}"};
  std::string why;
  ASSERT_TRUE(RunWriterStored(source, ".y4m", writer, src, &why)) << why;
  ASSERT_GE(Packets(src), 120);  // mencoder may hold back the last frame
  const struct {
    std::vector<std::string> args;
    const char* answer;
  } rows[] = {{{"--find=black"}, "0:02.0000  -  50"},
              {{"--find=black", "--reverse", "--at=4.9"}, "0:02.9600  -  74"},
              {{"--find=black", "--reverse", "--at=3.5"}, "0:02.9600  -  74"}};
  for (const auto& row : rows) {
    std::vector<std::string> command = {CliPath(), src};
    command.insert(command.end(), row.args.begin(), row.args.end());
    const CommandResult r = RunCommand(command);
    SCOPED_TRACE(row.args.back());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, row.answer)) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Mencoder, CliWriters, ::testing::ValuesIn(Writers()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tess::testing
