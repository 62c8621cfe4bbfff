// The ASF packet parser and the range copier on packets laid out by hand:
// forms ffmpeg never writes (compressed payloads, explicit packet lengths,
// objects split over packets), damaged fields, and what a copied range
// holds byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "media_core/asf_copier.h"
#include "media_core/asf_packet.h"
#include "platform/file.h"
#include "tests/media/asf_builder.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using namespace asf;

// A packet of 64 bytes: ECC, then the given parsing information and
// payload bytes, zero-filled.
Bytes Raw(std::initializer_list<uint8_t> bytes, size_t size = 64) {
  Bytes b = {0x82, 0x00, 0x00};
  b.insert(b.end(), bytes);
  b.resize(size, 0);
  return b;
}

TEST(AsfPacket, ReadsEveryPayloadForm) {
  // Single payload, explicit packet length 40 and 4 bytes of padding: the
  // data runs to byte 36.
  Bytes single = Raw({0x28, 0x5D, 40, 4, 0x10, 0, 0, 0,   0x20, 0,  // flags, length, padding, send, duration
                      0x81, 7,    0,  0, 0,    0, 8, 100, 0,    0, 0, 0x34, 0x12, 0, 0});
  Packet pk;
  ASSERT_TRUE(ParsePacket(single.data(), single.size(), pk));
  EXPECT_EQ(pk.sendTime, 0x10u);
  EXPECT_EQ(pk.duration, 0x20u);
  ASSERT_EQ(pk.payloads.size(), 1u);
  EXPECT_TRUE(pk.payloads[0].keyFrame);
  EXPECT_EQ(pk.payloads[0].stream, 1);
  EXPECT_EQ(pk.payloads[0].objectNumber, 7u);
  EXPECT_EQ(pk.payloads[0].presentationTime, 0x1234u);
  EXPECT_EQ(pk.payloads[0].dataAt, 28u);
  EXPECT_EQ(pk.payloads[0].dataSize, 8u);  // 40 - 4 - 28

  // Several payloads; the second compressed (two sub-payloads of 2 and 1 bytes).
  Bytes multi = Raw({0x09, 0x5D, 0, 0, 0,   0,   0,   0,    0, 0x82, 0x02, 1, 0, 0, 0,  0, 8, 3, 0,   0,   0, 9,  0,
                     0,    0,    3, 0, 0xA, 0xB, 0xC, 0x03, 2, 0x88, 0x13, 0, 0, 1, 20, 5, 0, 2, 0xD, 0xE, 1, 0xF});
  ASSERT_TRUE(ParsePacket(multi.data(), multi.size(), pk));
  ASSERT_EQ(pk.payloads.size(), 2u);
  EXPECT_EQ(pk.payloads[0].dataSize, 3u);
  EXPECT_TRUE(pk.payloads[1].compressed);
  EXPECT_EQ(pk.payloads[1].presentationTime, 5000u);
  EXPECT_EQ(pk.payloads[1].timeWidth, 4u);
  EXPECT_EQ(pk.payloads[1].dataSize, 5u);
}

TEST(AsfPacket, RejectsFieldsThatDoNotFit) {
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"padding past the packet", Raw({0x08, 0x5D, 200, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0})},
      {"packet length past the packet", Raw({0x40, 0x5D, 100, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0})},
      {"stream number not one byte", Raw({0x00, 0x1D, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0})},
      {"no payloads", Raw({0x01, 0x5D, 0, 0, 0, 0, 0, 0, 0x80})},
      {"payload length past the packet",
       Raw({0x01, 0x5D, 0, 0, 0, 0, 0, 0, 0x81, 0x01, 1, 0, 0, 0, 0, 8, 3, 0, 0, 0, 9, 0, 0, 0, 0xFF, 0})},
      {"replicated data of 5 bytes", Raw({0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 5})},
      {"replicated data past the packet", Raw({0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 250})},
      {"stream number 0", Raw({0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x80, 1, 0, 0, 0, 0, 0})},
      {"fragment beyond its object",
       Raw({0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x01, 1, 9, 0, 0, 0, 8, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"sub-payload past the data",
       Raw({0x01, 0x5D, 0, 0, 0, 0, 0, 0, 0x81, 0x02, 1, 0, 0, 0, 0, 1, 20, 3, 0, 5, 1, 2})},
      {"error correction with opaque data", Bytes{0x92, 0, 0, 0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0}},
      {"cut short", Bytes{0x82, 0x00, 0x00, 0x00, 0x5D, 0, 0}},
  };
  for (const Case& c : cases) {
    Packet pk;
    EXPECT_FALSE(ParsePacket(c.packet.data(), c.packet.size(), pk)) << c.what;
  }
}

TEST(AsfPacket, RebuildsWithTheKeptPayloadsOnly) {
  Bytes multi =
      Raw({0x09, 0x5D, 0,   0x44, 0x33, 0x22, 0x11, 0x28, 0, 0x82, 0x02, 1, 0, 0, 0, 0, 8, 3, 0, 0, 0, 9, 0,   0,  0,
           3,    0,    0xA, 0xB,  0xC,  0x81, 2,    0,    0, 0,    0,    8, 2, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0xD, 0xE});
  Packet pk;
  ASSERT_TRUE(ParsePacket(multi.data(), multi.size(), pk));
  Bytes out(multi.size());
  ASSERT_TRUE(RebuildPacket(multi.data(), pk, {false, true}, out.data(), out.size()));
  Packet again;
  ASSERT_TRUE(ParsePacket(out.data(), out.size(), again));
  EXPECT_EQ(again.sendTime, 0x11223344u);
  EXPECT_EQ(again.duration, 0x28u);
  ASSERT_EQ(again.payloads.size(), 1u);
  EXPECT_EQ(again.payloads[0].stream, 1);
  EXPECT_TRUE(again.payloads[0].keyFrame);
  EXPECT_EQ(again.payloads[0].presentationTime, 7u);
  EXPECT_EQ(Bytes(out.begin() + long(again.payloads[0].dataAt), out.begin() + long(again.payloads[0].dataAt + 2)),
            (Bytes{0xD, 0xE}));

  // A single payload that fills its packet cannot take the length field a
  // rebuilt packet needs: refused, never written past the end.
  Bytes full = Raw({0x00, 0x5D, 0, 0, 0, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0}, 32);
  ASSERT_TRUE(ParsePacket(full.data(), full.size(), pk));
  EXPECT_FALSE(RebuildPacket(full.data(), pk, {true}, out.data(), full.size()));
}

TEST(AsfPacket, PictureCodingTypeFromThePictureHeader) {
  EXPECT_EQ(PictureCodingType(Picture(1, 0).data(), 40), 1);
  EXPECT_EQ(PictureCodingType(Picture(2, 5).data(), 40), 2);
  EXPECT_EQ(PictureCodingType(Picture(3, 1023).data(), 40), 3);
  EXPECT_EQ(PictureCodingType(Picture(1, 0).data(), 25), -1);  // header cut off
  const Bytes none = {0, 0, 1, 0xB3, 1, 2, 3, 4};
  EXPECT_EQ(PictureCodingType(none.data(), none.size()), -1);
}

struct Copied {
  AsfStatus result;
  Bytes file;
  std::vector<Packet> packets;
  std::vector<AsfDrop> drops;
  bool limited = false;
  int64_t stopMs = -1;
  size_t keyFrames = 0;
};

Copied CopyRange(const Bytes& source, int64_t startMs, int64_t stopMs, bool cancelFirst = false,
                 int64_t byteLimit = 0) {
  TempDir dir;
  const std::string src = dir / "in.dvr-ms", dst = dir / "out.dvr-ms";
  WriteFile(src, source);
  Copied c;
  CAsfRangeCopier copier;
  EXPECT_TRUE(copier.Initialize(dst, src).ok());
  if (cancelFirst) copier.Cancel();
  copier.SetByteLimit(byteLimit);
  c.result = copier.AppendEx(src, startMs * 10000, stopMs * 10000);
  c.drops = copier.drops();
  c.limited = copier.limitedBySize();
  c.stopMs = copier.rangeStop() < 0 ? -1 : copier.rangeStop() / 10000;
  c.keyFrames = copier.keyFrames();
  EXPECT_TRUE(copier.Close().ok());
  if (!c.result.ok()) {
    EXPECT_FALSE(PathExists(dst)) << "a failed copy leaves no file";
    return c;
  }
  c.file = ReadFile(dst);
  const size_t header = size_t(LE64(c.file.data() + 16));
  const uint64_t count = LE64(c.file.data() + header + 40);
  for (uint64_t i = 0; i < count; ++i) {
    Packet pk;
    EXPECT_TRUE(
        ParsePacket(c.file.data() + header + 50 + i * AsfFileBuilder::kPacketSize, AsfFileBuilder::kPacketSize, pk))
        << i;
    c.packets.push_back(pk);
  }
  return c;
}

uint64_t FileProperty(const Bytes& f, size_t field) { return LE64(f.data() + 30 + field); }

TEST(AsfRangeCopier, CopiesFromAnIPictureUpToTheNextOneAtTheStop) {
  // 100..200 ms: pictures 3 to 5 (I P P), then the audio of packet 6 that
  // lies before picture 6, the I-picture where the next range would start.
  Copied c = CopyRange(SampleRecording(), 100, 200);
  ASSERT_TRUE(c.result.ok());
  ASSERT_EQ(c.packets.size(), 4u);
  // The audio before the I-picture in its packet is gone; times start again
  // at 0 (send) and at the preroll (presentation).
  ASSERT_EQ(c.packets[0].payloads.size(), 1u);
  EXPECT_EQ(c.packets[0].payloads[0].stream, 1);
  EXPECT_EQ(c.packets[0].payloads[0].presentationTime, 3000u);
  EXPECT_EQ(c.packets[0].sendTime, 0u);
  EXPECT_EQ(c.packets[1].sendTime, 40u);
  ASSERT_EQ(c.packets[1].payloads.size(), 2u);
  EXPECT_EQ(c.packets[1].payloads[0].presentationTime, 3040u);
  EXPECT_TRUE(c.packets[1].payloads[1].compressed);
  EXPECT_EQ(c.packets[1].payloads[1].presentationTime, 3030u);
  ASSERT_EQ(c.packets[3].payloads.size(), 1u);
  EXPECT_EQ(c.packets[3].payloads[0].stream, 2);
  const size_t header = size_t(LE64(c.file.data() + 16));
  const Packet& first = c.packets[0];
  const uint8_t* data = c.file.data() + header + 50 + first.payloads[0].dataAt;
  EXPECT_EQ(Bytes(data, data + first.payloads[0].dataSize), Picture(1, 0));

  EXPECT_EQ(FileProperty(c.file, kFpFileSize), c.file.size());
  EXPECT_EQ(FileProperty(c.file, kFpPacketCount), 4u);
  EXPECT_EQ(FileProperty(c.file, kFpPlayDuration), (3240u - 120u) * 10000u);
  EXPECT_EQ(FileProperty(c.file, kFpSendDuration), (120u + 40u) * 10000u);
  EXPECT_EQ(LE64(c.file.data() + header + 16), 50u + 4 * AsfFileBuilder::kPacketSize);
  EXPECT_EQ(LE64(c.file.data() + header + 40), 4u);
  const uint8_t* index = c.file.data() + header + 50 + 4 * size_t(AsfFileBuilder::kPacketSize);
  ASSERT_TRUE(IsGuid(index, kSimpleIndexGuid));
  EXPECT_EQ(LE32(index + 52), 4u);  // 0, 1, 2 and 3 s of a 3.12 s play
}

TEST(AsfRangeCopier, FindsAPictureHeaderInALaterFragmentAndCopiesToTheEnd) {
  // 220 ms onwards: picture 6, whose header lies in its second fragment.
  Copied c = CopyRange(SampleRecording(), 220, 100000);
  ASSERT_TRUE(c.result.ok());
  ASSERT_EQ(c.packets.size(), 6u);
  ASSERT_EQ(c.packets[0].payloads.size(), 1u);
  EXPECT_EQ(c.packets[0].payloads[0].objectNumber, 6u);
  EXPECT_EQ(c.packets[1].payloads[0].objectOffset, 25u);  // the rest of picture 6 is kept
  EXPECT_EQ(FileProperty(c.file, kFpPlayDuration), (3480u - 240u) * 10000u);
}

TEST(AsfRangeCopier, FailsWithoutLeavingAFile) {
  // 130..190 ms holds no I-picture.
  EXPECT_EQ(CopyRange(SampleRecording(), 130, 190).result.error, AsfError::kNoKeyFrame);
  EXPECT_EQ(CopyRange(SampleRecording(), 0, 400, true).result.error, AsfError::kCancelled);
  // Packet sizes that differ: no fixed packets to step through.
  Bytes uneven = SampleRecording();
  WriteLE(uneven.data() + 30 + kFpMaxPacket, 512, 4);
  TempDir dir;
  WriteFile(dir / "in.dvr-ms", uneven);
  CAsfRangeCopier copier;
  EXPECT_EQ(copier.Initialize(dir / "out.dvr-ms", dir / "in.dvr-ms").error, AsfError::kDamaged);
  EXPECT_FALSE(PathExists(dir / "out.dvr-ms"));
}

// A packet that does not parse is dropped, as decoders drop it, and named;
// so are the fragments after it of the picture it held a part of.
TEST(AsfRangeCopier, DropsADamagedPacketAndNamesIt) {
  Bytes damaged = SampleRecording();
  const size_t header = size_t(LE64(damaged.data() + 16));
  const size_t at = header + 50 + 4 * size_t(AsfFileBuilder::kPacketSize);
  Packet pk;
  ASSERT_TRUE(ParsePacket(damaged.data() + at, AsfFileBuilder::kPacketSize, pk));
  // A payload length that runs past its packet.
  WriteLE(damaged.data() + at + pk.payloads[0].dataAt - 2, 0xFFFF, 2);
  Copied c = CopyRange(damaged, 100, 400);
  ASSERT_TRUE(c.result.ok());
  ASSERT_EQ(c.drops.size(), 1u);
  EXPECT_EQ(c.drops[0].offset, int64_t(at));
  EXPECT_EQ(c.drops[0].packets, 1);
  EXPECT_EQ(c.drops[0].sendTime, 120u);  // the packet before it
  Copied whole = CopyRange(SampleRecording(), 100, 400);
  EXPECT_EQ(c.packets.size() + 1, whole.packets.size());
  for (const Packet& p : c.packets)
    for (const Payload& pl : p.payloads) EXPECT_NE(pl.objectNumber, 4u) << "a part of the damaged packet's picture";
  EXPECT_TRUE(whole.drops.empty());
}

// Bytes deleted from or inserted into the data: the packets after them are
// found again where they lie. The one the bytes cut short is dropped; the
// one they lengthened is kept as decoders read it, its pushed-on end
// dropped; the rest are the source's own packets. A damaged lead byte alone
// leaves the grid as it is.
TEST(AsfPacketRuns, ResynchronisesAfterBytesOutOfStep) {
  const Bytes source = SampleRecording();
  const size_t header = size_t(LE64(source.data() + 16));
  const size_t first = header + 50, P = AsfFileBuilder::kPacketSize;
  struct Case {
    const char* what;
    int deleted;       // bytes deleted (negative: inserted) in packet 5, 100 bytes in
    bool badLead;      // packet 5's lead byte damaged instead
    int64_t dropAt;    // where the bytes out of step begin, -1 none
    int64_t packets;   // packets found in step
    size_t copied;     // packets a copy of the whole keeps
    int64_t copyDrop;  // where the copy says it lost bytes
  } cases[] = {
      {"3 bytes deleted", 3, false, int64_t(first + 5 * P), 11, 11, int64_t(first + 5 * P)},
      {"3 bytes inserted", -3, false, int64_t(first + 6 * P), 12, 12, int64_t(first + 6 * P)},
      {"lead byte damaged", 0, true, -1, 12, 11, int64_t(first + 5 * P)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes d = source;
    const size_t at = first + 5 * P + 100;
    if (c.deleted > 0) d.erase(d.begin() + long(at), d.begin() + long(at) + c.deleted);
    if (c.deleted < 0) d.insert(d.begin() + long(at), size_t(-c.deleted), 0xEE);
    if (c.badLead) d[first + 5 * P] = 0x7E;
    TempDir dir;
    WriteFile(dir / "in.dvr-ms", d);
    File f = File::OpenRead(dir / "in.dvr-ms");
    AsfLayout l;
    ASSERT_TRUE(ParseAsfLayout(d.data(), d.size(), int64_t(d.size()), l));
    ASSERT_TRUE(FindPacketRuns(f, l).ok());
    EXPECT_EQ(l.packetCount, c.packets);
    ASSERT_EQ(l.drops.size(), c.dropAt >= 0 ? 1u : 0u);
    if (c.dropAt >= 0) {
      EXPECT_EQ(l.drops[0].offset, c.dropAt);
      EXPECT_EQ(l.drops[0].packets, 1);
    }
    // Every packet found is one of the source's, whole, but the lengthened
    // one: the source's up to the bytes inserted.
    for (int64_t i = 0; i < l.packetCount; ++i) {
      const int64_t off = PacketOffset(l, i);
      ASSERT_LE(size_t(off) + P, d.size());
      const bool lengthened = c.deleted < 0 && i == 5;
      bool known = false;
      for (size_t k = 0; k < 12 && !known; ++k)
        known = std::equal(d.begin() + off, d.begin() + off + long(lengthened ? 100 : P),
                           source.begin() + long(first + k * P));
      EXPECT_TRUE(known || c.badLead) << "packet " << i << " at " << off;
    }
    // A copy of the whole holds only packets that parse, and says what it lost.
    Copied copy = CopyRange(d, 0, 100000);
    ASSERT_TRUE(copy.result.ok());
    EXPECT_EQ(copy.packets.size(), c.copied);
    ASSERT_EQ(copy.drops.size(), 1u);
    EXPECT_EQ(copy.drops[0].offset, c.copyDrop);
  }
}

// With a byte limit the range stops at the last I-picture up to which the
// header, the packets and the index fit; a limit below the first group
// still gives that group. The next range starts where this one stopped.
TEST(AsfRangeCopier, AByteLimitStopsAtTheLastIPictureThatFits) {
  const Copied whole = CopyRange(SampleRecording(), 0, 100000);
  ASSERT_TRUE(whole.result.ok());
  EXPECT_FALSE(whole.limited);
  const int64_t P = AsfFileBuilder::kPacketSize;
  struct Case {
    int64_t limit;
    size_t keyFrames;
    int64_t stopMs;
  } cases[] = {
      {int64_t(whole.file.size()), 4, -1},  // all fits
      {int64_t(whole.file.size()) - P, 3, 360},
      {int64_t(whole.file.size()) - 4 * P, 2, 240},
      {1, 1, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Copied r = CopyRange(SampleRecording(), 0, 100000, false, c.limit);
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.keyFrames, c.keyFrames);
    EXPECT_EQ(r.stopMs, c.stopMs);
    EXPECT_EQ(r.limited, c.stopMs >= 0);
    if (c.keyFrames > 1) {
      EXPECT_LE(int64_t(r.file.size()), c.limit);
    }
  }
}

// A header of top-level objects of the given sizes (each filled with its
// own number), declaring count objects, followed by a data object header.
Bytes HeaderOfObjects(const std::vector<size_t>& sizes, uint32_t count, std::vector<AsfLayout::Object>* at) {
  Bytes b;
  PutBytes(b, kHeaderGuid, 16);
  PutLE(b, 0, 8);
  PutLE(b, count, 4);
  PutLE(b, 0x0201, 2);
  for (size_t i = 0; i < sizes.size(); ++i) {
    at->push_back({b.size(), sizes[i]});
    b.insert(b.end(), sizes[i], uint8_t(i + 1));
  }
  WriteLE(b.data() + 16, b.size(), 8);
  b.insert(b.end(), kDataObjectHeaderSize, 0xDD);
  return b;
}

TEST(AsfRangeCopier, RangeHeaderLeavesOutTheDroppedObjects) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    uint32_t count;
    std::vector<size_t> dropped;  // object numbers, in order
    uint32_t newCount;
  } cases[] = {
      {"nothing dropped", {40, 24, 60}, 3, {}, 3},
      {"one in the middle", {40, 24, 60}, 3, {1}, 2},
      {"the first and the last", {40, 24, 60, 30}, 4, {0, 3}, 2},
      {"two side by side", {40, 24, 60, 30}, 4, {1, 2}, 2},
      {"a count smaller than the objects dropped", {40, 24, 60}, 1, {0, 2}, 0},
  };
  for (const Case& c : cases) {
    std::vector<AsfLayout::Object> objects;
    const Bytes in = HeaderOfObjects(c.sizes, c.count, &objects);
    AsfLayout l;
    l.headerSize = in.size() - kDataObjectHeaderSize;
    for (size_t d : c.dropped) l.dropped.push_back(objects[d]);
    Bytes want(in.begin(), in.begin() + 30);
    for (size_t i = 0; i < c.sizes.size(); ++i)
      if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end())
        want.insert(want.end(), c.sizes[i], uint8_t(i + 1));
    WriteLE(want.data() + 16, want.size(), 8);
    WriteLE(want.data() + 24, c.newCount, 4);
    want.insert(want.end(), kDataObjectHeaderSize, 0xDD);
    EXPECT_EQ(BuildRangeHeader(in.data(), l), want) << c.what;
  }
}

TEST(AsfRangeCopier, SimpleIndexPointsEachSecondAtTheLastKeyBeforeIt) {
  struct Entry {
    uint32_t packet;
    uint16_t count;
    bool operator==(const Entry&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<AsfKeyEntry> keys;
    uint64_t playMs;
    uint32_t maxCount;
    std::vector<Entry> entries;
  } cases[] = {
      {"no keys", {}, 2500, 1, {{0, 1}, {0, 1}, {0, 1}}},
      {"a key spans packets", {{0, 0, 0, 2}, {1500, 9, 5, 5}}, 3000, 3, {{0, 3}, {0, 3}, {5, 1}, {5, 1}}},
      {"a key at a whole second", {{0, 0, 0, 0}, {1000, 9, 4, 5}}, 1000, 2, {{0, 1}, {4, 2}}},
      {"the first key serves the seconds before it", {{1500, 3, 2, 2}}, 1999, 1, {{2, 1}, {2, 1}}},
      {"a span over 65535 packets", {{0, 0, 10, 70009}}, 0, 70000, {{10, 0xFFFF}}},
  };
  const uint8_t fileId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Case& c : cases) {
    const Bytes index = BuildSimpleIndex(c.keys, c.playMs, fileId);
    ASSERT_EQ(index.size(), 56 + 6 * c.entries.size()) << c.what;
    EXPECT_TRUE(IsGuid(index.data(), kSimpleIndexGuid)) << c.what;
    EXPECT_EQ(LE64(index.data() + 16), index.size()) << c.what;
    EXPECT_EQ(Bytes(index.begin() + 24, index.begin() + 40), Bytes(fileId, fileId + 16)) << c.what;
    EXPECT_EQ(LE64(index.data() + 40), 10000000u) << c.what;  // one entry a second
    EXPECT_EQ(LE32(index.data() + 48), c.maxCount) << c.what;
    EXPECT_EQ(LE32(index.data() + 52), c.entries.size()) << c.what;
    std::vector<Entry> got;
    for (size_t e = 0; e < c.entries.size(); ++e)
      got.push_back({LE32(index.data() + 56 + 6 * e), LE16(index.data() + 60 + 6 * e)});
    EXPECT_EQ(got, c.entries) << c.what;
  }
}

// The log shows a failure by its Windows error number, as it always has.
TEST(AsfRangeCopier, ErrorNumbersOfTheLog) {
  const std::pair<AsfStatus, uint32_t> cases[] = {
      {AsfError::kNone, 0},
      {AsfError::kCancelled, 0x80004004},
      {AsfError::kFailed, 0x80004005},
      {AsfError::kOutOfMemory, 0x8007000E},
      {AsfError::kDamaged, 0x80070570},
      {AsfError::kNoKeyFrame, 0x80040200},
      {AsfStatus::System(ENOSPC), 0x80070000 | ENOSPC},
      {AsfStatus::System(0x12345), 0x80072345},
  };
  for (const auto& [status, number] : cases) EXPECT_EQ(uint32_t(AsfErrorNumber(status)), number) << number;
}

}  // namespace
}  // namespace tess::testing
