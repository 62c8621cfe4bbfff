// DVR-MS recordings damaged as files are: a bad byte in one packet, the end
// cut off, bytes deleted. The smart split drops what does not parse, says
// so, finds the packets again, plans from what the file really holds, and
// keeps every segment within the requested size.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/media/dvrms_fixture.h"
#include "tests/mpeg/ffmpeg_fixture.h"

namespace tess::testing {
namespace {

enum class Harm { kNone, kFlip, kTruncate, kDelete3 };

struct Row {
  const char* name;
  Harm harm;
  int sizeKB;
  const char* warning;  // "" for none
};

// The 16-second recording with the damage of the row, at 60 % (flip,
// truncate) or 50 % (deletion) of its packets.
void Damage(const std::string& path, Harm harm) {
  std::vector<uint8_t> d = ReadFile(path);
  AsfFields f = ReadAsfFields(path);
  ASSERT_TRUE(f.ok);
  const size_t first = size_t(f.headerSize + 50), P = f.packetSize;
  switch (harm) {
    case Harm::kNone: break;
    case Harm::kFlip:
      // The property flags give the stream number a width the format has not.
      d[first + size_t(double(f.dataPackets) * 0.6) * P + 4] &= 0x3F;
      break;
    case Harm::kTruncate: d.resize(first + size_t(double(f.dataPackets) * 0.6) * P + 1234); break;
    case Harm::kDelete3: {
      const size_t at = first + (f.dataPackets / 2) * P + 1500;
      d.erase(d.begin() + long(at), d.begin() + long(at) + 3);
      break;
    }
  }
  WriteFile(path, d);
}

TEST(CliDamagedDvrMs, SplitsKeepTheDecodableFramesWithinTheSize) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  const char* dropped =
      "warning: The source file is damaged: 1 data packet that could not be read was dropped, at byte";
  const Row rows[] = {
      {"sound", Harm::kNone, 200, ""},
      {"sound_small_segments", Harm::kNone, 100, ""},
      {"flipped_byte", Harm::kFlip, 200, dropped},
      {"truncated", Harm::kTruncate, 200, "really holds 8."},
      // The packet the bytes cut short, the last packet, which now ends
      // short of its size, and the last picture, which it cuts short.
      {"three_bytes_deleted", Harm::kDelete3, 200,
       "warning: The source file is damaged: 3 data packets that could not be read were dropped, at byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / "src.dvr-ms";
    ASSERT_TRUE(MakeDvrMsRecording(src, 16));
    Damage(src, row.harm);
    const int64_t source = DecodedFrames(src);
    ASSERT_GT(source, 100);

    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=" + std::to_string(row.sizeKB), "-y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "error:")) << r.err;
    EXPECT_EQ(Contains(r.err, *row.warning ? row.warning : "warning:"), *row.warning != 0) << r.err;
    const std::vector<std::string> files = ListDir(dir.path());
    const int segments = int(files.size()) - 1;
    ASSERT_GE(segments, 2) << r.err;
    int64_t frames = 0;
    for (int i = 0; i < segments; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "src_%04d.dvr-ms", i);
      ASSERT_EQ(files[size_t(i) + 1], name);
      const std::string seg = dir / name;
      EXPECT_LE(ReadFile(seg).size(), size_t(row.sizeKB) * 1024) << seg;
      CommandResult d = RunCommand({"ffmpeg", "-v", "error", "-i", seg, "-map", "0:v", "-f", "null", "-"});
      EXPECT_EQ(d.exitCode, 0) << seg;
      const int64_t n = DecodedFrames(seg);
      EXPECT_GT(n, 0) << seg;
      frames += n;
    }
    // Each new segment's first GOP loses its two leading B-pictures (their
    // reference is in the segment before); a dropped packet the pictures it
    // held a part of, and a cut-off end the picture it cuts.
    const int64_t boundaries = 2 * int64_t(segments - 1);
    const int64_t damage = row.harm == Harm::kNone ? 0 : 4;
    EXPECT_LE(frames, source - boundaries) << r.err;
    EXPECT_GE(frames, source - boundaries - damage) << r.err;
  }
}

// A recording with no packet that parses fails with a message and leaves
// nothing.
TEST(CliDamagedDvrMs, ARecordingWithoutPacketsFailsAndLeavesNothing) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  const std::string src = dir / "src.dvr-ms";
  ASSERT_TRUE(MakeDvrMsRecording(src, 16));
  std::vector<uint8_t> d = ReadFile(src);
  AsfFields f = ReadAsfFields(src);
  for (size_t i = size_t(f.headerSize + 50); i < d.size(); ++i) d[i] = 0;
  WriteFile(src, d);
  CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=200", "-y"});
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "error:")) << r.err;
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"src.dvr-ms"});
}

}  // namespace
}  // namespace tess::testing
