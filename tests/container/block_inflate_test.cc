// The two inflaters of compressed blocks: ISA-L by default, zlib's
// uncompress beside it. Both give the same bytes and the same results for
// sound and damaged streams, and a damaged block reads the same to the
// user, on rebuild and on --verify.
#include "container/block_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "container/segment_rebuilder.h"
#include "container/set_inspector.h"
#include "job/job_record.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Makes a zlib stream at level 1. The trim to the real length matters: the damage cases address
// bytes by s.back() and s.size(), and the last byte must belong to the Adler-32 and not to spare
// room.
Bytes Compress(const Bytes& data) {
  Bytes out(compressBound(data.size()));
  // Goes in as the room available and comes back as the length written.
  uLongf n = out.size();
  EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), 1), Z_OK);
  out.resize(n);
  return out;
}

TEST(BlockInflate, BothInflatersAgreeOnSoundAndDamagedStreams) {
  const Bytes data = CompressibleBytes(200000, 5);
  const Bytes sound = Compress(data);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    // Output room offered to both inflaters, which may be more or less than the data needs.
    size_t room;
    int z;
  };
  // Too little room is Z_BUF_ERROR, while input that ends too early is Z_DATA_ERROR. The
  // dictionary case must keep the header valid otherwise: 0x7820 is 30752, a multiple of 31, so
  // the low bits become 31 and the header 0x783F, or 30783 = 31 * 993. Only the dictionary flag is
  // then left to refuse.
  const std::vector<Case> cases = {
      {"sound", [](Bytes&) {}, data.size(), Z_OK},
      {"sound, room to spare", [](Bytes&) {}, data.size() + 1000, Z_OK},
      {"one byte short of room", [](Bytes&) {}, data.size() - 1, Z_BUF_ERROR},
      {"wrong Adler-32", [](Bytes& s) { s.back() ^= 1; }, data.size(), Z_DATA_ERROR},
      {"spoiled inside", [](Bytes& s) { s[s.size() / 2] ^= 0x5A; }, data.size(), Z_DATA_ERROR},
      {"cut short", [](Bytes& s) { s.resize(s.size() / 2); }, data.size(), Z_DATA_ERROR},
      {"header check bits wrong", [](Bytes& s) { s[1] ^= 1; }, data.size(), Z_DATA_ERROR},
      {"preset dictionary asked", [](Bytes& s) { s[1] = 0x20 | (31 - (0x7800 | 0x20) % 31); }, data.size(),
       Z_DATA_ERROR},
      {"empty", [](Bytes& s) { s.clear(); }, data.size(), Z_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so no damage carries over to the next.
    Bytes stream = sound;
    c.damage(stream);
    Bytes a(c.room), b(c.room);
    // Passed in as the room and read back as the bytes produced; the lengths and contents are
    // compared only when the case expects Z_OK.
    size_t na = c.room, nb = c.room;
    const int za = InflateBlock(Inflater::Isal, a.data(), na, stream.data(), stream.size());
    const int zb = InflateBlock(Inflater::Zlib, b.data(), nb, stream.data(), stream.size());
    EXPECT_EQ(za, c.z);
    EXPECT_EQ(zb, c.z);
    if (c.z == Z_OK) {
      EXPECT_EQ(na, data.size());
      EXPECT_EQ(nb, data.size());
      EXPECT_TRUE(Bytes(a.begin(), a.begin() + long(na)) == data);
      EXPECT_TRUE(Bytes(b.begin(), b.begin() + long(nb)) == data);
    }
  }
}

// Rewrites the first block of a compressed segment by damage and puts a
// matching CRC in its frame, so only the inflater can tell.
void DamageUnderMatchingCrc(const std::string& segment, const std::function<void(uint8_t*, uint32_t)>& damage) {
  // The first frame starts at 1024, after the segment header, and takes 12 bytes, so its stream
  // starts at 1036.
  Bytes bytes = ReadFile(segment);
  CompressedFrame f = CompressedFrame::Load(bytes.data() + 1024);
  // A block that did not shrink is stored raw and would never reach an inflater, so the test needs
  // one whose stored length is smaller.
  ASSERT_LT(f.storedLength, f.rawLength);
  // The damage must keep the length, since the frame's storedLength is not changed. The CRC has to
  // be taken after it, or the block would be refused for its CRC first.
  damage(bytes.data() + 1036, f.storedLength);
  f.blockCrc = Crc32(bytes.data() + 1036, f.storedLength);
  f.Store(bytes.data() + 1024);
  WriteFile(segment, bytes);
}

TEST(BlockInflate, DamagedStreamsAreToldAlikeThroughEitherInflater) {
  // The -3 is zlib's Z_DATA_ERROR, expected whichever inflater ran.
  const std::string told =
      "ERROR:  -3\n\nZLIB Internal error. Data decompression failed!\n\nRebuild process can not continue.";
  struct Case {
    const char* what;
    std::function<void(uint8_t*, uint32_t)> damage;
  };
  const std::vector<Case> cases = {
      {"spoiled stream", [](uint8_t* p, uint32_t n) { p[n / 2] ^= 0x5A; }},
      {"wrong Adler-32", [](uint8_t* p, uint32_t n) { p[n - 1] ^= 1; }},
  };
  const Bytes data = CompressibleBytes(3000000, 9);
  for (const Case& c : cases) {
    for (const bool zlib : {false, true}) {
      // 0: the worker inflates alone; 2: the inflaters ahead of it.
      for (const int threads : {0, 2}) {
        SCOPED_TRACE(std::string(c.what) + (zlib ? ", zlib" : ", ISA-L") + ", threads " + std::to_string(threads));
        TempDir dir;
        // The set must be compressed, because only then do its blocks have the frames that
        // DamageUnderMatchingCrc edits.
        HandSet set = BuildHandSet(dir / "f.bin", data, 200, true, false);
        // Segment 1 is damaged and 0000 stays whole, so the set still opens through its first
        // header and the report must point at index 1.
        DamageUnderMatchingCrc(set.names[1], c.damage);
        JobRecord job;
        ScriptedFrontEnd ui;
        job.ui = &ui;
        job.zlibInflate = zlib;
        job.inflateThreads = threads;
        CSegmentRebuilder r(job, dir / "out.bin");
        const Outcome outcome = r.Rebuild(set.basePath);
        EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
        ASSERT_FALSE(ui.messages().empty());
        EXPECT_EQ(ui.messages().back(), told);
        // The same job is used again, so the inspection runs with the same inflater settings as
        // the rebuild. Its reason is the dialog text as condensed by CondenseMessage.
        const SetVerifyReport report = InspectSet(job, set.names[0]);
        EXPECT_EQ(report.reason, CondenseMessage(told));
        EXPECT_EQ(report.reasonUnder, std::optional<size_t>(1));
        EXPECT_EQ(report.verdict, "unrebuildable");
      }
    }
  }
}

}  // namespace
}  // namespace tess::testing
