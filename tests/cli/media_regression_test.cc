// Media jobs through the terminal program on inputs a user really meets:
// piped and truncated recordings, damaged indexes and headers, a job
// killed over an older set, two jobs on one set, folders that refuse the
// write. One row per fault found on such inputs. Each row checks the exit
// code and the message; the frames the segments decode to against what
// ffmpeg decodes from the source; and that the folder holds the source and
// the segments only: nothing hidden, no temporary, no set-aside set, no
// segment after a failure. A new row is one entry in Rows().

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "media_core/asf_packet.h"
#include "platform/file_util.h"
#include "tests/media/avi_fixtures.h"
#include "tests/media/damaged_avi.h"
#include "tests/media/dv_fixture.h"
#include "tests/media/dvrms_fixture.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/mpeg/mpeg_builder.h"
#include "tests/mpeg/segment_checks.h"
#include "tests/support/child_hold.h"
#include "tests/support/fixture_store.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// What the segments must decode to.
enum class Frames {
  All,            // every frame ffmpeg decodes from the source
  Clip,           // the frames of the row's clip, as far as the source holds them
  MpegCuts,       // all but the pictures an MPEG-1 cut tears: kMpegCutLoss a cut
  GopCuts,        // all but each later segment's two leading B-pictures (DVR-MS)
  GopCutsInSize,  // the same, and no segment over the row's --size
  GopCutsTorn,    // GopCuts, less the last picture when the end of the file tears it
  ClipTorn,       // Clip, less the same torn last picture
  Sized,          // every frame, and no segment but a one-frame one over the row's --size
  None,           // no segment
  NoMedia,        // the job writes no media (--find, --grab)
};
// At a cut between open GOPs: the picture torn at the cut's pack, the one
// leaning on it, and the next segment's two leading B-pictures.
constexpr int64_t kMpegCutLoss = 4;

// One row's folder and how its job is run.
struct Scene {
  TempDir dir;
  std::string source;
  std::vector<std::string> args;    // more arguments, made with the input
  std::vector<std::string> prefix;  // a command the job runs under (a read-only mount)
  std::vector<std::string> keep;    // entries the row leaves besides the source and segments
  std::string holdAtOpen;           // the job is held just before it opens a name ending so...
  std::function<void()> whileHeld;  // ...and this runs meanwhile
  std::function<void()> afterJob;   // runs before the checks
  std::string expect;               // a message the input's own names give
  std::string skip;                 // why this machine cannot make the row
};

struct Row {
  const char* name;
  std::string source;  // its name in the folder
  std::function<void(Scene&)> make;
  std::vector<std::string> args;  // after the source
  int exitCode;
  std::string message;  // in standard error or output
  Frames frames;
  int64_t clipFrom = 0, clipTo = 0;  // Frames::Clip
  int64_t named = 0;  // Frames::GopCuts, MpegCuts: frames more that the damage the message names may take
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// --- inputs ---------------------------------------------------------------

// The 10-second DVR-MS recording of tests/media/dvrms_fixture.h (packets of
// 3200 bytes), with bytes deleted at packet packet's byte at (count 3), or
// cut off there (count 0).
void DvrMs(Scene& s, int64_t packet = -1, size_t at = 0, size_t count = 0) {
  std::string why;
  ASSERT_TRUE(MakeDvrMsRecording(s.source, 10, &why)) << why;
  if (packet < 0) return;
  AsfFields f = ReadAsfFields(s.source);
  ASSERT_TRUE(f.ok);
  ASSERT_LT(uint64_t(packet), f.dataPackets);
  std::vector<uint8_t> d = ReadFile(s.source);
  const size_t o = size_t(f.headerSize + 50 + uint64_t(packet) * f.packetSize) + at;
  ASSERT_LT(o + count, d.size());
  if (count == 0)
    d.resize(o);
  else
    d.erase(d.begin() + std::ptrdiff_t(o), d.begin() + std::ptrdiff_t(o + count));
  WriteFile(s.source, d);
}

// The packet of the fixture's DVR-MS recording that holds the n-th
// I-picture's header, damaged: its picture coding type made 0 (forbidden),
// or the packet's property flags given a width the format has not.
enum class IHarm { kPictureType, kPacket };
void DamageIPicture(Scene& s, int n, IHarm harm) {
  DvrMs(s);
  AsfFields f = ReadAsfFields(s.source);
  ASSERT_TRUE(f.ok);
  std::vector<uint8_t> d = ReadFile(s.source);
  const size_t first = size_t(f.headerSize + 50);
  for (size_t i = first; i + 6 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0 || ((d[i + 5] >> 3) & 7) != 1 || n-- > 0) continue;
    if (harm == IHarm::kPictureType)
      d[i + 5] &= 0xC7;
    else
      d[first + (i - first) / f.packetSize * f.packetSize + 4] &= 0x3F;
    WriteFile(s.source, d);
    return;
  }
  FAIL() << "no such I-picture";
}

// The first video fragment continuing a picture from packet packet on, its
// offset in the picture made to miss the fragment before it.
void MissFragment(Scene& s, int64_t packet) {
  DvrMs(s);
  AsfFields f = ReadAsfFields(s.source);
  ASSERT_TRUE(f.ok);
  std::vector<uint8_t> d = ReadFile(s.source);
  const size_t first = size_t(f.headerSize + 50), P = f.packetSize;
  for (size_t k = size_t(packet); k < f.dataPackets; ++k) {
    uint8_t* p = d.data() + first + k * P;
    asf::Packet pk;
    ASSERT_TRUE(asf::ParsePacket(p, P, pk));
    for (const asf::Payload& pl : pk.payloads) {
      if (pl.stream != 1 || pl.compressed || pl.objectOffset == 0) continue;
      const size_t at = pl.headerAt + 1 + asf::TypeWidth((pk.propertyFlags >> 4) & 3);
      ASSERT_EQ(asf::TypeWidth((pk.propertyFlags >> 2) & 3), 4u);
      PutLe32(d, first + k * P + at, pl.objectOffset + 16);
      WriteFile(s.source, d);
      return;
    }
  }
  FAIL() << "no continued picture";
}

const std::vector<std::string> kMpeg4 = {"-c:v", "mpeg4", "-bf", "2", "-g", "12", "-q:v", "4"};
const std::vector<std::string> kMjpeg = {"-c:v", "mjpeg", "-q:v", "5"};
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-bf", "3", "-g", "12", "-crf", "26"};

void Make(Scene& s, const std::vector<std::string>& encode) {
  std::string why;
  ASSERT_TRUE(RunFfmpegStored(encode, s.source, &why)) << why;
}

void Truncate(Scene& s, double keep) {
  std::vector<uint8_t> d = ReadFile(s.source);
  d.resize(size_t(double(d.size()) * keep));
  WriteFile(s.source, d);
}

// Segments of about a quarter of the source.
void QuarterSize(Scene& s) { s.args.push_back("--size=" + std::to_string(ReadFile(s.source).size() / 1024 / 4)); }

// A RIFF size that names more bytes than the file holds (a header written
// for a longer file): the demuxer then gives the video a duration of 57 of
// the 100 frames its header and index name.
void RiffSizePastTheEnd(Scene& s) {
  std::vector<uint8_t> d = ReadFile(s.source);
  PutLe32(d, 4, Le32(d, 4) + 100000);
  WriteFile(s.source, d);
}

// The source's sequence header and a GOP header written over picture data
// in the middle of a video packet after each GOP: start codes a cut search
// may take for a GOP.
void FakeStartCodes(Scene& s) {
  std::string why;
  ASSERT_TRUE(MakeFixture(Fixture::Mpeg1, s.source, &why)) << why;
  Bytes d = ReadFile(s.source);
  const size_t sequence = FindCode(d, 0, 0xB3);
  ASSERT_NE(sequence, std::string::npos);
  Bytes fake(d.begin() + std::ptrdiff_t(sequence), d.begin() + std::ptrdiff_t(sequence + 12));
  Append(fake, GopHeader(0x40));
  int planted = 0;
  for (size_t gop = FindCode(d, 0, 0xB8); gop != std::string::npos; gop = FindCode(d, gop + 4, 0xB8)) {
    const size_t pack = FindCode(d, gop, 0xBA), next = FindCode(d, gop + 4, 0xB8);
    const size_t v = pack == std::string::npos ? pack : FindCode(d, pack, 0xE0);
    if (v == std::string::npos || next == std::string::npos || v + 3000 > next) continue;
    const size_t middle = v + 6 + ((size_t(d[v + 4]) << 8) | d[v + 5]) / 2;
    std::copy(fake.begin(), fake.end(), d.begin() + std::ptrdiff_t(middle));
    ++planted;
  }
  ASSERT_GE(planted, 20);
  WriteFile(s.source, d);
}

// The GOP headers of the MPEG-1 fixture before 2 MiB, where the first cut
// of 2048 KB segments is searched.
std::vector<size_t> GopsBeforeFirstCut(Scene& s, Bytes& d) {
  std::string why;
  EXPECT_TRUE(MakeFixture(Fixture::Mpeg1, s.source, &why)) << why;
  d = ReadFile(s.source);
  std::vector<size_t> found;
  for (size_t gop = FindCode(d, 0, 0xB8); gop != std::string::npos && gop < (2u << 20);
       gop = FindCode(d, gop + 4, 0xB8))
    found.push_back(gop);
  return found;
}

// 16 bytes inserted into the video packets of the last gops of them: those
// packets no longer end where their lengths say.
void BytesInsertedAfterGops(Scene& s, int gops) {
  Bytes d;
  const std::vector<size_t> found = GopsBeforeFirstCut(s, d);
  ASSERT_GE(found.size(), size_t(gops));
  for (int k = 0; k < gops; ++k) {
    const size_t at = found[found.size() - 1 - size_t(k)] + 64;
    const uint8_t junk[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF1, 0x0F};
    d.insert(d.begin() + std::ptrdiff_t(at), junk, junk + 16);
  }
  WriteFile(s.source, d);
}

// 512 bytes written over the last but one of them and its I-picture's
// header: no start code says that a GOP was there.
void GopHeaderOverwritten(Scene& s) {
  Bytes d;
  const std::vector<size_t> found = GopsBeforeFirstCut(s, d);
  ASSERT_GE(found.size(), 2u);
  const size_t gop = found[found.size() - 2];
  std::fill(d.begin() + std::ptrdiff_t(gop - 100), d.begin() + std::ptrdiff_t(gop + 412), 0xFF);
  WriteFile(s.source, d);
}

// The video stream header's scale, rate and length set as a damaged header
// may have them.
void SetStreamTiming(Scene& s, uint32_t scale, uint32_t rate, uint32_t length) {
  std::vector<uint8_t> d = ReadFile(s.source);
  const size_t strh = FindTag(d, "strh");
  ASSERT_NE(strh, std::string::npos);
  PutLe32(d, strh + 8 + 20, scale);
  PutLe32(d, strh + 8 + 24, rate);
  PutLe32(d, strh + 8 + 32, length);
  WriteFile(s.source, d);
}

// 1.6 s of DV-AVI (40 frames) from the DV fixture maker.
void Dv(Scene& s, bool type1) { ASSERT_TRUE(MakeDvFixture({"row", true, 48000, 1, type1, 1.6}, s.source)); }

// Where the data of the n-th chunk named id of the first movi list begins.
size_t NthMoviChunk(const std::vector<uint8_t>& d, const char* id, int n) {
  for (size_t at = FindTag(d, "movi") + 4; at + 8 <= d.size(); at += 8 + Le32(d, at + 4) + (Le32(d, at + 4) & 1)) {
    if (std::memcmp(&d[at], id, 4) == 0 && n-- == 0) return at + 8;
  }
  ADD_FAILURE() << "no chunk " << id;
  return 0;
}

// 200 bytes of an audio chunk deleted and 200 inserted into a later frame:
// the index points 200 bytes past the chunks between. With an idx1 entry
// of the audio damaged too, the demuxer reads the frames where the index
// points.
void BytesMovedUnderTheIndex(Scene& s) {
  Dv(s, false);
  std::vector<uint8_t> d = ReadFile(s.source);
  const size_t frame30 = NthMoviChunk(d, "00dc", 30), audio10 = NthMoviChunk(d, "01wb", 10);
  ASSERT_LT(audio10, frame30);
  size_t entry = FindTag(d, "idx1", frame30) + 8;
  while (entry + 16 <= d.size() && std::memcmp(&d[entry], "01wb", 4) != 0) entry += 16;
  ASSERT_LE(entry + 16, d.size());
  PutLe32(d, entry + 12, 0x713BAF14);
  d.insert(d.begin() + std::ptrdiff_t(frame30 + 60000), 200, 0x5A);
  d.erase(d.begin() + std::ptrdiff_t(audio10 + 100), d.begin() + std::ptrdiff_t(audio10 + 300));
  WriteFile(s.source, d);
}

// Four seconds of pictures, black from 1.2 s to 2 s, as MJPEG in AVI.
void SolidMjpeg(Scene& s) {
  Make(s, {"ffmpeg",
           "-y",
           "-v",
           "error",
           "-f",
           "lavfi",
           "-i",
           "testsrc=size=160x120:rate=25:d=1.2",
           "-f",
           "lavfi",
           "-i",
           "color=black:size=160x120:rate=25:d=0.8",
           "-f",
           "lavfi",
           "-i",
           "testsrc=size=160x120:rate=25:d=2",
           "-filter_complex",
           "[0][1][2]concat=n=3:v=1:a=0",
           "-c:v",
           "mjpeg",
           "-f",
           "avi"});
}

void Avi(Scene& s) { ASSERT_TRUE(MakeAviFixture(AviFixtures()[0], s.source, 4)); }

// A split of the older 2 s source killed halfway through its replacement by
// the newer one, which is what the folder then holds.
void KilledOverAnOlderSet(Scene& s) {
  const std::string older = s.dir / "older.avi", count = s.dir / "count";
  ASSERT_TRUE(MakeAviFixture(AviFixtures()[0], older, 2));
  ASSERT_TRUE(MakeAviFixture(AviFixtures()[0], s.source, 4));
  const std::string newer = s.dir / "newer.avi";
  WriteFile(newer, ReadFile(s.source));
  const std::vector<std::string> split{CliPath(), s.source, "--mode=vid", "--size=60", "-y"};
  auto splitOlder = [&] {
    WriteFile(s.source, ReadFile(older));
    ASSERT_EQ(RunCommand(split).exitCode, 0);
    WriteFile(s.source, ReadFile(newer));
  };
  splitOlder();
  ASSERT_EQ(RunCommand(split, CountChangesEnv(count)).exitCode, 0);
  const auto text = ReadFile(count);
  const long changes = std::atol(std::string(text.begin(), text.end()).c_str());
  ASSERT_GT(changes, 10);
  splitOlder();
  ASSERT_EQ(RunCommand(split, AtChangeEnv(changes / 2, AtChange::Kill)).exitCode, 128 + SIGKILL);
  for (const std::string& p : {older, newer, count}) ::unlink(p.c_str());
}

// Another split of the same names held at its first file change, when it
// holds them; it goes on after the row's job.
void RivalHoldsTheNames(Scene& s) {
  Avi(s);
  // The settings exist first, so that the held job's first file change is its own.
  ASSERT_EQ(RunCommand({CliPath(), s.source, "--mode=raw", "--size=100000", "-o", s.dir / "none"}).exitCode, 1);
  const std::vector<std::string> split{CliPath(), s.source, "--mode=vid", "--size=60", "-y"};
  const pid_t held = SpawnDetached(split, AtChangeEnv(1, AtChange::Stop));
  ASSERT_GT(held, 0);
  int status = 0;
  ASSERT_TRUE(WaitUntilHeld(held, &status));
  s.afterJob = [held] {
    LetGo(held);
    int st = 0;
    ASSERT_EQ(::waitpid(held, &st, 0), held);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  };
}

void ReadOnlyDest(Scene& s) {
  Avi(s);
  const std::string out = s.dir / "out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  s.keep.push_back("out");
  s.args.push_back("--dest=" + out);
  s.expect = "Write error on file: " + out + "/clip_0000.avi - ";
  if (::geteuid() != 0) {
    ::chmod(out.c_str(), 0555);
    s.afterJob = [out] { ::chmod(out.c_str(), 0755); };
    s.expect += "Permission denied\n";
  } else if (CanMountReadOnly()) {
    s.prefix = ReadOnlyMountPrefix(out);
    s.expect += "Read-only file system\n";
  } else {
    s.skip = "no way to make a read-only folder here";
  }
}

// An MPEG-1 program stream the builder writes, cut to 2 MiB while the
// split is about to make its fourth segment.
void ShrinksWhileWritten(Scene& s) {
  StreamLayout layout;
  layout.gopInterval = 200000;
  WriteFile(s.source, MakeStream(16u << 20, layout));
  s.holdAtOpen = "/x_0003.mpg";
  const std::string source = s.source;
  s.whileHeld = [source] { EXPECT_EQ(::truncate(source.c_str(), 2 << 20), 0); };
}

// The set made once already: the next split meets it.
void SetAlreadyThere(Scene& s) {
  Avi(s);
  ASSERT_EQ(RunCommand({CliPath(), s.source, "--mode=vid", "--size=60"}).exitCode, 0);
}

std::vector<Row> Rows() {
  return {
      // An AVI without idx1 (a pipe, an interrupted recording) keeps every frame.
      {"piped MPEG-4 AVI, no idx1",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(200, kMpeg4, true));
         QuarterSize(s);
       },
       {"--mode=vid"},
       0,
       "really holds 200 video frames (8.00 seconds)",
       Frames::All},
      {"piped MJPEG AVI, no idx1, edit past the end",
       "src.avi",
       [](Scene& s) { Make(s, EncodeTestClip(100, kMjpeg, true)); },
       {"--mode=vid", "--editframe=50,400"},
       0,
       "really holds 100 video frames (4.00 seconds)",
       Frames::Clip,
       50,
       400},
      {"H.264 AVI cut to a tenth",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(400, kH264, false));
         Truncate(s, 0.1);
       },
       {"--mode=vid", "--size=100000"},
       0,
       "or the end of the file is cut off",
       Frames::All},
      // A stream duration short of the frames the header and index agree on.
      {"H.264 AVI whose RIFF size is past its end",
       "src.avi",
       [](Scene& s) {
         ASSERT_TRUE(MakeAviFixture(AviFixtures()[2], s.source, 4));
         RiffSizePastTheEnd(s);
         QuarterSize(s);
       },
       {"--mode=vid"},
       0,
       "",
       Frames::All},
      // An edit never ends in exit 0 with an empty clip.
      {"idx1 entry outside the file, edit",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(29, kMjpeg, false));
         ASSERT_TRUE(CutIndex(s.source, 0));
       },
       {"--mode=vid", "--editframe=10,20"},
       0,
       "clip from 0.400 s to 0.800 s, 10 frames",
       Frames::Clip,
       10,
       20},
      // An idx1 entry of a size the demuxer refuses is left out of its index,
      // yet its frame is in the file and decodes.
      {"idx1 entry of a damaged size",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(60, kH264, false));
         ASSERT_TRUE(SetVideoEntrySize(s.source, 40, 0x80000000u));
         QuarterSize(s);
       },
       {"--mode=vid"},
       0,
       "",
       Frames::All},
      // An entry of 577 MB, which the demuxer takes (under its 1 GiB bound)
      // but keeps in 30 signed bits, where it reads as an empty chunk: the
      // frames are counted from the stream.
      {"idx1 entry running 577 MB past the end",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(60, kH264, false));
         ASSERT_TRUE(SetVideoEntrySize(s.source, 40, 0x22640000u));
         QuarterSize(s);
       },
       {"--mode=vid"},
       0,
       "",
       Frames::All},
      // The first entry left out looks like an encoder's leading empty
      // chunks, and no seek reaches its frame.
      {"first idx1 entry of a damaged size",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(30, kMjpeg, false));
         ASSERT_TRUE(SetVideoEntrySize(s.source, 0, 0x80000000u));
         QuarterSize(s);
       },
       {"--mode=vid"},
       0,
       "",
       Frames::All},
      // Without its tag the demuxer reads idx1's entries as 16-byte chunks
      // after the movi list: they are no frames.
      {"MJPEG AVI whose idx1 tag is gone",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(30, kMjpeg, false));
         std::vector<uint8_t> d = ReadFile(s.source);
         const size_t idx1 = FindTag(d, "idx1", FindTag(d, "movi"));
         ASSERT_NE(idx1, std::string::npos);
         d.erase(d.begin() + std::ptrdiff_t(idx1), d.begin() + std::ptrdiff_t(idx1 + 8));
         WriteFile(s.source, d);
         QuarterSize(s);
       },
       {"--mode=vid"},
       0,
       "",
       Frames::All},
      {"AVI whose stream holds no frame",
       "src.avi",
       [](Scene& s) {
         Make(s, EncodeTestClip(20, kMjpeg, false));
         std::vector<uint8_t> d = ReadFile(s.source);
         d.resize(FindTag(d, "movi") + 4);
         WriteFile(s.source, d);
       },
       {"--mode=vid", "--size=100000"},
       1,
       "tessaline-cli: error:",
       Frames::None},
      // Leftovers of a killed job are mended by the next job, which says so.
      {"split killed over an older set",
       "clip.avi",
       KilledOverAnOlderSet,
       {"--mode=vid", "--size=60", "-y"},
       0,
       "that an interrupted job had",
       Frames::All},
      {"second job on the same names",
       "clip.avi",
       RivalHoldsTheNames,
       {"--mode=vid", "--size=60", "-y"},
       1,
       "tessaline-cli: question: Another job is writing these segments:",
       Frames::All},
      // A write that fails names the file and the system's reason.
      {"read-only destination",
       "clip.avi",
       ReadOnlyDest,
       {"--mode=vid", "--size=60"},
       1,
       "Unable to run the FFmpeg media pipeline.",
       Frames::None},
      // The source's name fits; with "_0000" its segment's does not.
      {"segment name too long",
       std::string(248, 'n') + ".avi",
       [](Scene& s) {
         Avi(s);
         s.expect = "Write error on file: " + (s.dir / std::string(248, 'n')) + "_0000.avi - File name too long\n";
       },
       {"--mode=vid", "--size=60"},
       1,
       "Unable to run the FFmpeg media pipeline.",
       Frames::None},
      // The libraries' lines stay off the terminal (checked on every row).
      {"--find=black on MJPEG", "src.avi", SolidMjpeg, {"--find=black"}, 0, "0:01.2000  -  30\n", Frames::NoMedia},
      // Scans bounded by what the file holds.
      {"--find from far past the end",
       "src.avi",
       SolidMjpeg,
       {"--find=keyframe", "--reverse", "--at=1e9"},
       0,
       "0:03.9600  -  99\n",
       Frames::NoMedia},
      {"--find, frames 2^31 seconds apart",
       "src.avi",
       [](Scene& s) {
         SolidMjpeg(s);
         SetStreamTiming(s, 0xFFFFFFFFu, 1, 0xFFFFFFFFu);
       },
       {"--find=black"},
       0,
       "  -  30\n",
       Frames::NoMedia},
      {"--find, picture too large to hold",
       "src.avi",
       [](Scene& s) {
         SolidMjpeg(s);
         std::vector<uint8_t> d = ReadFile(s.source);
         const size_t strf = FindTag(d, "strf"), avih = FindTag(d, "avih");
         PutLe32(d, strf + 12, 65536);
         PutLe32(d, strf + 16, 65536);
         PutLe32(d, avih + 40, 65536);
         PutLe32(d, avih + 44, 65536);
         WriteFile(s.source, d);
       },
       {"--find=keyframe", "--reverse", "--at=1e9"},
       0,
       "0:03.9600  -  99\n",
       Frames::NoMedia},
      // MPEG-1.
      {"MPEG-1 with start codes inside video packets",
       "x.mpg",
       FakeStartCodes,
       {"--mode=vid", "--size=2048"},
       0,
       "",
       Frames::MpegCuts},
      // The cut moves to a GOP whose pack lies 68 KB before it, and the
      // pictures between are lost: the warning says so. A GOP more may go.
      {"MPEG-1 with bytes inserted next to a cut",
       "x.mpg",
       [](Scene& s) { BytesInsertedAfterGops(s, 2); },
       {"--mode=vid", "--size=2048"},
       0,
       "tessaline-cli: warning: The source file is damaged: 1 cut lies next to damage, the first at byte 1974272.\n",
       Frames::MpegCuts,
       0,
       0,
       12},
      // The pictures of the GOP whose header is lost lead the next segment,
      // where they do not decode.
      {"MPEG-1 whose GOP header at a cut is overwritten",
       "x.mpg",
       GopHeaderOverwritten,
       {"--mode=vid", "--size=2048"},
       0,
       "tessaline-cli: warning: The source file is damaged: 1 cut lies next to damage, the first at byte 1985553.\n",
       Frames::MpegCuts,
       0,
       0,
       15},
      {"MPEG-1 source cut short while written",
       "x.mpg",
       ShrinksWhileWritten,
       {"--mode=vid", "--size=1024"},
       1,
       "unexpected end of file\nSplit process can not continue",
       Frames::None},
      // --grab and the edit's report.
      {"--grab past the last frame of an AVI",
       "src.avi",
       [](Scene& s) {
         SolidMjpeg(s);
         s.args.push_back("--out=" + (s.dir / "shot"));
       },
       {"--grab=4.5"},
       1,
       "tessaline-cli: Frame capture not performed.\n",
       Frames::NoMedia},
      {"edit reports its clip",
       "clip.avi",
       Avi,
       {"--mode=vid", "--editframe=25,75"},
       0,
       "clip from 1.000 s to 3.000 s, 50 frames",
       Frames::Clip,
       25,
       75},
      {"a question answered without a person",
       "clip.avi",
       SetAlreadyThere,
       {"--mode=vid", "--size=60"},
       1,
       "tessaline-cli: question: A file with the same name as the first split segment",
       Frames::All},
      // DV-AVI (tests/media/dv_fixture.h) and DVR-MS (dvrms_fixture.h) rows
      // take their sources from those makers; a rule on segment sizes is one
      // more Frames value.
      // DVR-MS cut off inside the last packet, in the last I-picture: the
      // copy that ran to the end is the last segment (no more after it), and
      // the cut packet's whole payloads (that I-picture's end) are kept. The
      // picture the end tears may be left out: ffmpeg patches it up from the
      // source, the copy has only what the file holds of it.
      {"DVR-MS cut off in its last I-picture",
       "src.dvr-ms",
       [](Scene& s) { DvrMs(s, 160, 2311); },
       {"--mode=vid", "--size=173"},
       0,
       "4 segments of 173 KB",
       Frames::GopCutsTorn},
      // The clip starts at the I-picture of frame 48 (its packets' time is
      // 1.84 s: they are sent before the two B-pictures shown before it, which
      // the segment drops) and runs past the real end.
      {"DVR-MS cut off, edit past the end",
       "src.dvr-ms",
       [](Scene& s) { DvrMs(s, 127, 1621); },
       {"--mode=vid", "--edittime=1.84,9.5"},
       0,
       "The source file really holds",
       Frames::ClipTorn,
       48,
       1000},
      // Three bytes deleted from the first packet (half the first I-picture)
      // and from one inside a GOP: the packet is dropped and named; segments
      // begin only at whole I-pictures, each decodes.
      {"DVR-MS three bytes deleted from its first packet",
       "src.dvr-ms",
       [](Scene& s) { DvrMs(s, 0, 696, 3); },
       {"--mode=vid", "--size=173"},
       0,
       "The source file is damaged: 2 data packets that could not be read were dropped, at byte 791 (0.00 seconds)",
       Frames::GopCuts},
      {"DVR-MS three bytes deleted inside a GOP",
       "src.dvr-ms",
       [](Scene& s) { DvrMs(s, 34, 2099, 3); },
       {"--mode=vid", "--size=173"},
       0,
       "The source file is damaged:",
       Frames::GopCuts},
      {"DVR-MS segments within the size",
       "src.dvr-ms",
       [](Scene& s) { DvrMs(s); },
       {"--mode=vid", "--size=120"},
       0,
       "segments of 120 KB",
       Frames::GopCutsInSize},
      // Damage that makes the copy pass over an I-picture where a range
      // starts loses the pictures before the next one; the warning names it.
      // The first I-picture's header damaged: the first segment starts at
      // the second, and the packets before it are named.
      {"DVR-MS whose first I-picture header is damaged",
       "src.dvr-ms",
       [](Scene& s) { DamageIPicture(s, 0, IHarm::kPictureType); },
       {"--mode=vid", "--size=173"},
       0,
       "The source file is damaged: 15 data packets that could not be read were dropped, at byte 791 (0.00 seconds)",
       Frames::GopCuts,
       0,
       0,
       12},
      // An edit whose first I-picture (frame 48, at 1.92 s) lies in a packet
      // that cannot be read starts at the next (frame 60) and stops before
      // the B-pictures sent after frame 156's I-picture.
      {"DVR-MS edit whose first I-picture is damaged",
       "src.dvr-ms",
       [](Scene& s) { DamageIPicture(s, 4, IHarm::kPacket); },
       {"--mode=vid", "--edittime=1.5,6"},
       0,
       "The source file is damaged: 1 data packet that could not be read was dropped, at byte 147991 (1.72 seconds)",
       Frames::Clip,
       60,
       154},
      // A damaged payload header whose fragment misses the one before it:
      // the picture cannot be whole, and is named.
      {"DVR-MS picture whose fragments miss",
       "src.dvr-ms",
       [](Scene& s) { MissFragment(s, 80); },
       {"--mode=vid", "--size=173"},
       0,
       "The source file is damaged: 1 data packet that could not be read was dropped, at byte 256791 (3.80 seconds)",
       Frames::GopCuts,
       0,
       0,
       1},
      // Cut off inside the last picture, less than a second before the end
      // the header gives: the copy leaves that picture out and names it.
      {"DVR-MS cut off inside a picture",
       "src.dvr-ms",
       [](Scene& s) { DvrMs(s, 162, 2500); },
       {"--mode=vid", "--size=173"},
       0,
       "The source file is damaged: 1 data packet that could not be read was dropped, at byte 519191 (9.56 seconds)",
       Frames::GopCuts,
       0,
       0,
       1},
      // The demuxer reads an AVI whose form it does not know as raw DV, chunk
      // headers and all: the job refuses it.
      {"Type-1 DV-AVI whose RIFF form type is damaged",
       "src.avi",
       [](Scene& s) {
         Dv(s, true);
         std::vector<uint8_t> d = ReadFile(s.source);
         PutLe32(d, 8, 0x20496641);  // "AfI "
         WriteFile(s.source, d);
       },
       {"--mode=vid", "--size=1876"},
       1,
       "The source file's AVI header is damaged",
       Frames::None},
      {"Type-2 DV-AVI whose header list is overwritten, edit",
       "src.avi",
       [](Scene& s) {
         Dv(s, false);
         std::vector<uint8_t> d = ReadFile(s.source);
         std::fill(d.begin() + 11, d.begin() + 27, 0);
         WriteFile(s.source, d);
       },
       {"--mode=vid", "--editframe=10,30"},
       1,
       "The source file's AVI header is damaged",
       Frames::None},
      {"Type-2 DV-AVI with bytes moved under its index",
       "src.avi",
       BytesMovedUnderTheIndex,
       {"--mode=vid", "--size=1979"},
       0,
       "",
       Frames::All},
      // A frame chunk whose size names the chunks after it too: the frame
      // is its first bytes.
      {"Type-2 DV-AVI whose frame chunk runs 4096 bytes long",
       "src.avi",
       [](Scene& s) {
         Dv(s, false);
         std::vector<uint8_t> d = ReadFile(s.source);
         const size_t frame = NthMoviChunk(d, "00dc", 15);
         PutLe32(d, frame - 4, Le32(d, frame - 4) + 4096);
         WriteFile(s.source, d);
       },
       {"--mode=vid", "--size=1979"},
       0,
       "",
       Frames::All},
      // The demuxer leaves out an idx1 entry that names no stream, and a seek
      // then numbers the frames after it one early.
      {"Type-2 DV-AVI with an idx1 entry naming no stream",
       "src.avi",
       [](Scene& s) {
         Dv(s, false);
         std::vector<uint8_t> d = ReadFile(s.source);
         // The entry of the second frame.
         size_t entry = FindTag(d, "idx1", FindTag(d, "movi")) + 8;
         for (int frames = 0; entry + 16 <= d.size(); entry += 16)
           if (std::memcmp(&d[entry], "00dc", 4) == 0 && frames++ == 1) break;
         ASSERT_LE(entry + 16, d.size());
         PutLe32(d, entry, 1);
         WriteFile(s.source, d);
       },
       {"--mode=vid", "--size=1979"},
       0,
       "",
       Frames::All},
      // No segment of a source whose frames have known sizes over the size.
      {"Type-1 DV-AVI segments within the size",
       "src.avi",
       [](Scene& s) { Dv(s, true); },
       {"--mode=vid", "--size=1000"},
       0,
       "",
       Frames::Sized},
  };
}

// --- checks ---------------------------------------------------------------

// NAME_0000.EXT for a source NAME.EXT.
bool IsSegmentOf(const std::string& name, const std::string& source) {
  const size_t dot = source.rfind('.');
  const std::string base = source.substr(0, dot), ext = source.substr(dot);
  if (name.size() != base.size() + 5 + ext.size() || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '_')
    return false;
  for (size_t i = base.size() + 1; i < base.size() + 5; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return name.compare(base.size() + 5, ext.size(), ext) == 0;
}

// The value of the argument that starts with key, empty when none does.
std::string ArgValue(const std::vector<std::string>& args, const std::string& key) {
  for (const std::string& a : args)
    if (a.compare(0, key.size(), key) == 0) return a.substr(key.size());
  return "";
}

// The row's job, held where the scene says.
CommandResult RunJob(const Row& row, Scene& s) {
  // A scan or a job that runs away fails the row, not the suite's clock
  // (a held job is waited for as the shell's own child).
  std::vector<std::string> argv;
  if (s.holdAtOpen.empty()) argv = {"timeout", "-s", "KILL", "60"};
  argv.insert(argv.end(), s.prefix.begin(), s.prefix.end());
  argv.push_back(CliPath());
  argv.push_back(s.source);
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  CommandResult r;
  if (s.holdAtOpen.empty()) {
    r = RunCommand(argv);
  } else {
    const std::string err = s.dir / "job.err";
    std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err};
    sh.insert(sh.end(), argv.begin(), argv.end());
    const pid_t pid = SpawnDetached(sh, HoldAtOpenEnv(s.holdAtOpen));
    int status = 0;
    if (pid <= 0 || !WaitUntilHeld(pid, &status)) {
      ADD_FAILURE() << "the job ended before it opened " << s.holdAtOpen;
      return r;
    }
    s.whileHeld();
    LetGo(pid);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto text = ReadFile(err);
    r.err.assign(text.begin(), text.end());
    ::unlink(err.c_str());
  }
  if (s.afterJob) s.afterJob();
  return r;
}

// The segments in the folder; anything else but the source and the row's
// own entries (empty folders) fails.
std::vector<std::string> SegmentsLeft(const Row& row, const Scene& s) {
  std::vector<std::string> segments;
  for (const std::string& name : ListDir(s.dir.path())) {
    if (name == row.source) continue;
    if (std::find(s.keep.begin(), s.keep.end(), name) != s.keep.end()) {
      EXPECT_EQ(ListDir(s.dir / name), std::vector<std::string>{}) << name;
    } else if (IsSegmentOf(name, row.source)) {
      segments.push_back(s.dir / name);
    } else {
      ADD_FAILURE() << "left in the folder: " << name;
    }
  }
  return segments;
}

class MediaRegression : public ::testing::TestWithParam<Row> {};

TEST_P(MediaRegression, KeepsItsFramesAndLeavesNothingBehind) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  IsolatedHome home;
  const Row& row = GetParam();
  Scene s;
  s.source = s.dir / row.source;
  row.make(s);
  if (HasFatalFailure()) return;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  const CommandResult r = RunJob(row, s);

  EXPECT_EQ(r.exitCode, row.exitCode) << r.err << r.out;
  EXPECT_TRUE(Contains(r.err + r.out, row.message)) << r.err << r.out;
  EXPECT_TRUE(Contains(r.err + r.out, s.expect)) << r.err << r.out;
  if (row.exitCode == 0 || Contains(row.message, "question:")) {
    EXPECT_FALSE(Contains(r.err, "error:")) << r.err;
  }
  // No library's own line ("[avi @ 0x...]") reaches the terminal.
  EXPECT_FALSE(Contains(r.err, " @ 0x")) << r.err;

  const std::vector<std::string> segments = SegmentsLeft(row, s);
  int64_t frames = 0;
  for (const std::string& seg : segments) {
    const int64_t n = DecodedFrames(seg);
    EXPECT_GT(n, 0) << seg;
    frames += n;
  }
  const bool media = row.frames != Frames::None && row.frames != Frames::NoMedia;
  const int64_t source = media ? DecodedFrames(s.source) : 0;
  if (media) {
    EXPECT_GT(source, 1);
  }
  switch (row.frames) {
    case Frames::All: EXPECT_EQ(frames, source); break;
    case Frames::Sized:
      EXPECT_EQ(frames, source);
      EXPECT_GE(segments.size(), 2u);
      for (const std::string& seg : segments) {
        if (DecodedFrames(seg) > 1) {
          EXPECT_LE(GetFileSize64(seg).value, std::stoll(ArgValue(row.args, "--size=")) * 1024) << seg;
        }
      }
      break;
    case Frames::Clip: EXPECT_EQ(frames, std::min(row.clipTo, source) - row.clipFrom); break;
    case Frames::ClipTorn:
      EXPECT_LE(frames, std::min(row.clipTo, source) - row.clipFrom);
      EXPECT_GE(frames, std::min(row.clipTo, source) - row.clipFrom - 1);
      break;
    case Frames::MpegCuts:
      EXPECT_GE(segments.size(), 3u);
      EXPECT_GE(frames, source - row.named - kMpegCutLoss * int64_t(segments.size() - 1)) << source;
      break;
    case Frames::GopCuts:
    case Frames::GopCutsTorn:
    case Frames::GopCutsInSize: {
      ASSERT_GE(segments.size(), 2u);
      EXPECT_LE(frames, source);
      const int64_t torn = row.frames == Frames::GopCutsTorn ? 1 : 0;
      EXPECT_GE(frames, source - row.named - torn - 2 * int64_t(segments.size() - 1)) << source;
      if (row.frames == Frames::GopCuts) break;
      const std::string size = ArgValue(row.args, "--size=");
      ASSERT_FALSE(size.empty());
      for (const std::string& seg : segments) EXPECT_LE(ReadFile(seg).size(), std::stoul(size) * 1024) << seg;
      break;
    }
    case Frames::None:
    case Frames::NoMedia: EXPECT_EQ(segments, std::vector<std::string>{}); break;
  }
}

// Test names from the rows' names: letters and digits, the rest as '_'.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaRegression, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
}  // namespace tess::testing
