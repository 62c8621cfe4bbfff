// DV-AVI and uncompressed RGB through the terminal program: segments that
// never exceed the requested size, and damaged or truncated DV sources
// split up to their last real frame, a damaged chunk left out with a
// warning, or a failure that leaves nothing behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "tests/media/dv_fixture.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// The settings of a first run, with one of the DV-AVI options on.
void ForceDvType(const IsolatedHome& home, int type) {
  const std::string dir = home.dir() / "config/tessaline";
  ASSERT_EQ(RunCommand({"mkdir", "-p", dir}).exitCode, 0);
  WriteFile(dir + "/registry.ini",
            std::string("[Software\\Tessaline]\nVersion=sz:4.0\n\n[Software\\Tessaline\\FOURCC_alias]\nCRAM=sz:MSVC\n"
                        "DX50=sz:DIVX\nUYVY=sz:IV41\nYUY2=sz:IV41\nYV12=sz:IV41\n\n"
                        "[Software\\Tessaline\\Options\\DVAVI]\nForceToType1DVAVI_Format=dword:0000000") +
                (type == 1 ? "1" : "0") + "\nForceToType2DVAVI_Format=dword:0000000" + (type == 2 ? "1" : "0") +
                "\n\n[Software\\Tessaline\\Options\\General]\nPromptUserForDestination=dword:00000000\n\n"
                "[Software\\Tessaline\\Options\\MPEG]\nCorrectInvalidAudioSync=dword:00000000\n"
                "UseDefaultDshowOnPreview=dword:00000001\nZeroSegmentClockReferences=dword:00000000\n\n"
                "[Software\\Tessaline\\Options\\StdSplit]\nCompressSegments=dword:00000000\n"
                "CreateRAIDSegments=dword:00000000\n");
}

struct Split {
  int segments = 0;
  int64_t frames = 0;   // decoded from all segments
  int64_t largest = 0;  // bytes of the largest segment of more than one frame
  bool onlySet = true;  // the folder holds the source and the segments alone
};

// What a split of src left in its folder (src's name is "src.avi").
Split Segments(const TempDir& dir) {
  Split s;
  for (const std::string& name : ListDir(dir.path())) {
    if (name == "src.avi") continue;
    char want[32];
    std::snprintf(want, sizeof want, "src_%04d.avi", s.segments);
    s.onlySet = s.onlySet && name == want;
    ++s.segments;
    const int64_t frames = DecodedFrames(dir / name);
    s.frames += frames;
    if (frames > 1) s.largest = std::max<int64_t>(s.largest, GetFileSize64(dir / name).value);
  }
  return s;
}

// Uncompressed video: RGB, or packed YUV under its own FOURCC.
bool MakeRaw(const std::string& path, bool audio, bool yuy2 = false) {
  std::vector<std::string> a = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"};
  if (audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  a.insert(a.end(), {"-t", "2", "-c:v", "rawvideo", "-pix_fmt", yuy2 ? "yuyv422" : "bgr24"});
  if (yuy2) a.insert(a.end(), {"-vtag", "YUY2"});
  if (audio) a.insert(a.end(), {"-c:a", "pcm_s16le"});
  a.insert(a.end(), {"-f", "avi"});
  return RunFfmpegStored(a, path);
}

TEST(CliDvSize, NoSegmentExceedsTheRequestedSize) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  struct Row {
    const char* name;
    int kind;  // 1 Type-1 DV, 2 Type-2 DV, 3 RGB with sound, 4 RGB without, 5 YUY2 with sound
    bool pal;
    int force;  // the DV-AVI option on: 1 Type-1, 2 Type-2, 0 none
    std::vector<int> sizesKB;
    int audioStreams = 1;
    const char* warning = "";  // what the terminal says, "" for no warning
  } rows[] = {
      {"type1_pal", 1, true, 0, {1000, 1500}},  // 7 and 10 frames a segment
      {"type1_ntsc", 1, false, 0, {1000}},      // 120,000-byte frames
      {"type2_pal", 2, true, 0, {1000}},        // audio chunks of 4096 bytes beside
      {"type2_to_type1", 2, true, 1, {1000}},   // through the DV multiplexer
      {"type1_to_type2", 1, true, 2, {1000}},   // libavformat's muxer, an audio chunk a frame
      {"rgb_pcm", 3, true, 0, {700}},           // 57,600-byte frames, the sound in chunks of its own
      {"rgb_silent", 4, true, 0, {900}},        // the picture alone
      {"yuy2_pcm", 5, true, 0, {700}},          // 38,400-byte frames
  };
  for (const Row& row : rows) {
    TempDir dir;
    IsolatedHome home;
    if (row.force) ForceDvType(home, row.force);
    const std::string src = dir / "src.avi";
    if (row.kind <= 2) {
      ASSERT_TRUE(MakeDvFixture({row.name, row.pal, 48000, row.audioStreams, row.kind == 1, 1.2}, src));
    } else {
      ASSERT_TRUE(MakeRaw(src, row.kind != 4, row.kind == 5));
    }
    const int64_t source = DecodedFrames(src);
    for (const int kb : row.sizesKB) {
      SCOPED_TRACE(::testing::Message() << row.name << " at " << kb << " KB");
      CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=" + std::to_string(kb), "-y", "-q"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(Contains(r.err, *row.warning ? row.warning : "warning:"), *row.warning != 0) << r.err;
      const Split s = Segments(dir);
      EXPECT_TRUE(s.onlySet);
      EXPECT_GT(s.segments, 1);
      EXPECT_EQ(s.frames, source);
      EXPECT_LE(s.largest, int64_t(kb) * 1024);
      // Within a frame of the size: a 160x120 picture is 57,600 bytes.
      EXPECT_GT(s.largest, int64_t(kb) * 1024 - (row.kind <= 2 ? 160000 : 64000));
      if (row.kind <= 2) {
        const bool type1 = row.kind == 1 ? row.force != 2 : row.force == 1 && row.audioStreams == 1;
        EXPECT_EQ(FirstStreamType(dir / "src_0000.avi"), type1 ? "iavs" : "vids");
      }
      for (const std::string& name : ListDir(dir.path()))
        if (name != "src.avi") DeleteFile(dir / name);
    }
  }
}

// The chunks of the first movi list: offset of each header, and its id.
struct ChunkAt {
  size_t at;
  std::string id;
};
std::vector<ChunkAt> MoviChunks(const std::vector<uint8_t>& d) {
  std::vector<ChunkAt> out;
  const std::string text(d.begin(), d.end());
  size_t at = text.find("movi") + 4;
  while (at + 8 <= d.size()) {
    const std::string id = text.substr(at, 4);
    if (id == "idx1" || id == "ix00") break;
    uint32_t size = 0;
    std::memcpy(&size, &d[at + 4], 4);
    out.push_back({at, id});
    at += 8 + size + (size & 1);
  }
  return out;
}

// The n-th chunk whose id ends in suffix ("__" or "dc" video, "wb" audio).
size_t NthChunk(const std::vector<uint8_t>& d, const std::string& suffix, int n) {
  for (const ChunkAt& c : MoviChunks(d))
    if (c.id.compare(2, 2, suffix) == 0 && n-- == 0) return c.at;
  ADD_FAILURE() << "no chunk " << suffix;
  return 0;
}

struct Damage {
  const char* name;
  bool type1;
  double keep;          // the share of the file kept
  const char* chunk;    // the chunk damaged: "" none, "__"/"dc" video, "wb" audio
  int field;            // 0 its id, 1 its size, 2 the frame's bytes
  uint32_t size;        // the size written with field 1
  const char* warning;  // what the terminal says, "" for no warning
  bool edit;            // a clip over the damage is cut too
};

// The whole Type-1 or Type-2 source of the table, made once.
const std::vector<uint8_t>& WholeSource(bool type1) {
  static std::vector<uint8_t> made[2];
  std::vector<uint8_t>& bytes = made[type1 ? 1 : 0];
  if (bytes.empty()) {
    TempDir dir;
    EXPECT_TRUE(MakeDvFixture({"whole", true, 48000, 1, type1, 1.2}, dir / "whole.avi"));
    bytes = ReadFile(dir / "whole.avi");
  }
  return bytes;
}

void MakeDamaged(const Damage& d, const std::string& path) {
  std::vector<uint8_t> bytes = WholeSource(d.type1);
  ASSERT_FALSE(bytes.empty());
  if (*d.chunk) {
    const size_t at = NthChunk(bytes, d.chunk, 5);
    if (d.field == 0) std::memcpy(&bytes[at], "XXXX", 4);
    if (d.field == 1) std::memcpy(&bytes[at + 4], &d.size, 4);
    for (size_t i = 0; d.field == 2 && i < 144000; i += 997) bytes[at + 8 + i] ^= 0xff;
  }
  bytes.resize(size_t(double(bytes.size()) * d.keep));
  WriteFile(path, bytes);
}

constexpr const char* kCutOff = "The source file's index is missing or damaged, or the end of the file is cut off.";
constexpr const char* kLeftOut = "damaged video frames (a chunk cut short, or with a damaged header).";

TEST(CliDamagedDv, EveryDecodableFrameReachesTheSegments) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  const Damage rows[] = {
      {"type1_truncated", true, 0.6, "", 0, 0, "really holds 17 video frames (0.68 seconds)", true},
      {"type2_truncated", false, 0.6, "", 0, 0, "really holds 18 video frames (0.72 seconds)", true},
      {"type1_chunk_id", true, 1.0, "__", 0, 0, "holds 1 damaged video frames", true},
      {"type1_chunk_size_truncated", true, 0.6, "__", 1, 0x7ffffff0, kCutOff, true},
      {"type2_chunk_size_truncated", false, 0.6, "dc", 1, 1000, kLeftOut, true},
      {"type2_audio_chunk_id", false, 1.0, "wb", 0, 0, "", false},
      {"type1_frame_bytes", true, 1.0, "__", 2, 0, "", false},
      {"type1_frame_bytes_truncated", true, 0.6, "__", 2, 0, kCutOff, false},
  };
  for (const Damage& d : rows) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / "src.avi";
    MakeDamaged(d, src);
    const int64_t source = DecodedFrames(src);
    ASSERT_GT(source, 10);

    CommandResult r = RunCommand({CliPath(), src, "--mode=vid", "--size=1000", "-y", "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "error:")) << r.err;
    EXPECT_EQ(Contains(r.err, *d.warning ? d.warning : "warning:"), *d.warning != 0) << r.err;
    Split s = Segments(dir);
    EXPECT_TRUE(s.onlySet);
    EXPECT_EQ(s.frames, source) << r.err;
    EXPECT_LE(s.largest, 1000 * 1024);

    // A clip over the damage to beyond the end keeps what the source holds there.
    if (!d.edit) continue;
    for (const std::string& name : ListDir(dir.path()))
      if (name != "src.avi") DeleteFile(dir / name);
    r = RunCommand({CliPath(), src, "--mode=vid", "--editframe=2,100", "-y", "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(DecodedFrames(dir / "src_0000.avi"), source - 2) << r.err;
  }
}

// A DV source cut off inside its first frame holds no frame: the job fails
// and leaves nothing.
TEST(CliDamagedDv, SourceWithoutAWholeFrameFailsAndLeavesNothing) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  for (const bool type1 : {true, false}) {
    SCOPED_TRACE(type1 ? "type1" : "type2");
    TempDir dir;
    IsolatedHome home;
    const std::string src = dir / "src.avi";
    std::vector<uint8_t> bytes = WholeSource(type1);
    ASSERT_FALSE(bytes.empty());
    bytes.resize(NthChunk(bytes, type1 ? "__" : "dc", 0) + 8 + 70000);
    WriteFile(src, bytes);
    for (const char* job : {"--size=1000", "--edittime=0,1"}) {
      SCOPED_TRACE(job);
      CommandResult r = RunCommand({CliPath(), src, "--mode=vid", job, "-y", "-q"});
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, "error:")) << r.err;
      EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"src.avi"});
    }
  }
}

}  // namespace
}  // namespace tess::testing
