// Cut point selection, sequence header search and segment head rewriting on
// hand-built bytes.

#include <gtest/gtest.h>

#include <cstring>

#include "mpeg/byte_patterns.h"
#include "mpeg/cut_point.h"
#include "mpeg/header_rewrite.h"
#include "tests/mpeg/mpeg_test_env.h"
#include "tests/mpeg/segment_checks.h"

namespace tess::testing {
namespace {

struct Built {
  Bytes d;
  size_t Mark() const { return d.size(); }
};

// pack, then a video packet holding [sequence header] GOP picture.
size_t AddUnit(Bytes& d, bool seq, size_t* gopAt = nullptr, uint8_t id = 0xE0) {
  size_t pack = d.size();
  Append(d, PackHeader());
  Bytes pl;
  if (seq) Append(pl, SequenceHeader());
  size_t gopInPayload = pl.size();
  Append(pl, GopHeader());
  Append(pl, Picture());
  Append(pl, Filler(300));
  size_t pkt = d.size();
  Append(d, Packet(id, pl, 1000));
  if (gopAt) *gopAt = pkt + 11 + gopInPayload;
  return pack;
}

void AddFillerPack(Bytes& d) {
  Append(d, PackHeader());
  Append(d, Packet(0xE0, Filler(500)));
}

CutWindow Cut(MpegEnv& env, const Bytes& d, int64_t target, int64_t minPack = 1) {
  MpegScanContext& ctx = env.Open(d);
  ctx.videoPacketCode = 0x1E0;
  return GetValidCutPoint(ctx, target, env.path, minPack).value;
}

TEST(CutPoint, StrictPassPrefersPairWithSequenceHeader) {
  Bytes d;
  AddFillerPack(d);  // a pack at the segment's own start is never a cut
  size_t gopA, gopB;
  size_t a = AddUnit(d, true, &gopA);
  AddFillerPack(d);
  size_t b = AddUnit(d, false, &gopB);
  AddFillerPack(d);
  {
    MpegEnv env;
    CutWindow w = Cut(env, d, int64_t(d.size()));
    EXPECT_EQ(w.packOffset, int64_t(a));
    EXPECT_EQ(w.gopInWindow, gopA);
  }
  {  // Relaxed pass: only pairs without a sequence header; the latest wins.
    Bytes r;
    AddUnit(r, false);
    AddFillerPack(r);
    size_t gop;
    size_t p = AddUnit(r, false, &gop);
    AddFillerPack(r);
    MpegEnv env;
    CutWindow w = Cut(env, r, int64_t(r.size()));
    EXPECT_EQ(w.packOffset, int64_t(p));
    EXPECT_EQ(w.gopInWindow, gop);
  }
  {  // A pair whose pack is followed by no video packet before the GOP is never chosen.
    Bytes r = d;
    AddUnit(r, true, nullptr, 0xC0);
    AddFillerPack(r);
    MpegEnv env;
    EXPECT_EQ(Cut(env, r, int64_t(r.size())).packOffset, int64_t(a));
  }
  {  // The segment's lower bound: the strict pair lies before it, the relaxed one is taken.
    MpegEnv env;
    EXPECT_EQ(Cut(env, d, int64_t(d.size()), int64_t(a) + 1).packOffset, int64_t(b));
    MpegEnv env2;
    CutWindow w = Cut(env2, d, int64_t(d.size()), int64_t(b) + 1);
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.onlyBeforeStart);
    EXPECT_TRUE(env2.ui.messages().empty());
  }
}

TEST(CutPoint, GopAfterLastPackNeverChosen) {
  Bytes d;
  AddFillerPack(d);
  size_t a = AddUnit(d, true);
  AddUnit(d, true);  // its GOP begins after the last pack
  MpegEnv env;
  CutWindow w = Cut(env, d, int64_t(d.size()));
  EXPECT_EQ(w.packOffset, int64_t(a));
}

// Muxers that write a pack header only every few packets: one pack can
// precede two GOPs, and a segment cut there begins with the first of them.
TEST(CutPoint, PackBeforeTwoGopsNamesTheFirst) {
  auto videoUnit = [](Bytes& d, bool seq) {
    Bytes pl;
    if (seq) Append(pl, SequenceHeader());
    Append(pl, GopHeader());
    Append(pl, Picture());
    Append(pl, Filler(300));
    size_t gop = d.size() + 11 + (seq ? SequenceHeader().size() : 0);
    Append(d, Packet(0xE0, pl, 1000));
    return gop;
  };
  struct Case {
    const char* name;
    bool firstSeq, secondSeq;
  };
  const Case cases[] = {
      {"both GOPs with a sequence header", true, true},
      {"only the second GOP with a sequence header", false, true},
  };
  for (const Case& c : cases) {
    Bytes d;
    AddFillerPack(d);
    size_t pack = d.size();
    Append(d, PackHeader());
    size_t first = videoUnit(d, c.firstSeq);
    videoUnit(d, c.secondSeq);
    AddFillerPack(d);
    MpegEnv env;
    CutWindow w = Cut(env, d, int64_t(d.size()));
    EXPECT_EQ(w.packOffset, int64_t(pack)) << c.name;
    EXPECT_EQ(w.gopInWindow, first) << c.name;
    EXPECT_TRUE(env.ui.messages().empty()) << c.name << env.ui.Dump();
  }
}

TEST(CutPoint, FailuresShowTheirMessages) {
  const std::string tail = " within the designated cut range.\nSmart Split option cannot be used.";
  struct Case {
    Bytes d;
    std::string message;
  };
  Bytes noGop = PackHeader();
  Append(noGop, Packet(0xE0, Filler(100)));
  Bytes noPack = Packet(0xE0, GopHeader());
  Bytes gopAfterLastPack;
  AddUnit(gopAfterLastPack, true);
  // A window that begins mid-packet: its first GOP has no pack before it.
  Bytes unit = SequenceHeader();
  Append(unit, GopHeader());
  Append(unit, Picture());
  Append(unit, Filler(100));
  Bytes midPack = Packet(0xE0, unit);
  AddFillerPack(midPack);
  AddFillerPack(midPack);
  const Case cases[] = {
      {noGop, "ERROR:\n\nMPEG file does not contain any GOP Headers" + tail},
      {noPack, "ERROR:\n\nMPEG file does not contain any PACK Headers" + tail},
      {gopAfterLastPack, "ERROR:\n\nMPEG file does not contain any valid GOP Headers" + tail},
      {midPack, "ERROR:\n\nMPEG file does not contain any valid PACK/GOP Header sequences" + tail},
  };
  for (const Case& c : cases) {
    MpegEnv env;
    CutWindow w = Cut(env, c.d, int64_t(c.d.size()));
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.packOffset, 0);
    EXPECT_EQ(env.ui.messages(), std::vector<std::string>{c.message});
  }
}

// Start code bytes inside payloads are data: a sequence, GOP and pack
// header written inside a video packet (no picture after the GOP), or
// inside an audio packet, are never a cut.
TEST(CutPoint, HeadersInsidePayloadsAreNoCut) {
  Bytes fake = SequenceHeader();
  Append(fake, GopHeader());
  Append(fake, Filler(40));
  Append(fake, PackHeader());
  Append(fake, Filler(40));
  for (uint8_t id : {0xE0, 0xC0}) {
    SCOPED_TRACE(int(id));
    Bytes d;
    AddFillerPack(d);
    size_t gop = 0;
    const size_t real = AddUnit(d, true, &gop);
    AddFillerPack(d);
    Append(d, PackHeader());
    Append(d, Packet(id, fake));
    AddFillerPack(d);
    MpegEnv env;
    const CutWindow w = Cut(env, d, int64_t(d.size()));
    EXPECT_EQ(w.packOffset, int64_t(real));
    EXPECT_EQ(w.gopInWindow, gop);
    EXPECT_EQ(w.damageAt, -1);
  }
}

// A cut names the first damage at or after its pack: a packet that does not
// end where its length says (bytes inserted), or a GOP header before a
// picture with its fields out of range. Damage before the pack, and the
// zero fill a Video CD puts between packs, name none.
TEST(CutPoint, DamageNextToTheCutIsNamed) {
  enum Harm { kNone, kInsertedAfter, kInsertedBefore, kZeroFill, kBadGop };
  for (Harm harm : {kNone, kInsertedAfter, kInsertedBefore, kZeroFill, kBadGop}) {
    SCOPED_TRACE(int(harm));
    Bytes d;
    AddFillerPack(d);
    size_t damaged = 0;
    auto hurt = [&](bool here) {
      if (!here) return;
      damaged = d.size();
      Append(d, PackHeader());
      Bytes pl = Filler(500);
      Bytes packet = Packet(0xE0, pl);
      if (harm == kZeroFill) {
        Append(d, packet);
        Append(d, Bytes(20, 0));
        damaged = 0;
        return;
      }
      packet.insert(packet.begin() + 100, 16, 0x5A);  // after its length field
      Append(d, packet);
      damaged += PackHeader().size();
    };
    hurt(harm == kInsertedBefore);
    const size_t cut = AddUnit(d, true);
    hurt(harm == kInsertedAfter || harm == kZeroFill);
    size_t gop = 0;
    AddUnit(d, false, &gop);
    if (harm == kBadGop) {
      d[gop + 5] &= 0xF7;  // the marker bit
      damaged = gop;
    }
    AddFillerPack(d);
    MpegEnv env;
    const CutWindow w = Cut(env, d, int64_t(d.size()));
    EXPECT_EQ(w.packOffset, int64_t(cut));
    EXPECT_EQ(w.damageAt, harm == kNone || harm == kZeroFill || harm == kInsertedBefore ? -1 : int64_t(damaged));
  }
}

// A GOP header overwritten where the cut search looks moves the cut to the
// GOP before; the picture after it bears a number its GOP has shown
// already, which names the damage. The same damage past the first sound
// GOP after the search's end moved nothing.
TEST(CutPoint, LostGopHeaderAfterTheCutIsNamed) {
  for (bool beyond : {false, true}) {
    SCOPED_TRACE(beyond);
    Bytes d;
    // A megabyte of padding first, so that the search's window ends at its
    // target.
    while (d.size() <= kMpegBufferSize) {
      Append(d, PackHeader());
      Append(d, Packet(0xBE, Filler(60000)));
    }
    size_t gops[5] = {}, packs[5] = {};
    for (int k = 0; k < 5; ++k) {
      packs[k] = AddUnit(d, true, &gops[k]);
      AddFillerPack(d);
    }
    // The search ends after the third GOP header, before its picture; or
    // before the fourth unit, the fifth losing its GOP header.
    const size_t target = beyond ? packs[3] : gops[2] + 8, lost = beyond ? 4 : 2;
    d[gops[lost] + 3] = 0xB2;  // user data, no GOP
    MpegEnv env;
    const CutWindow w = Cut(env, d, int64_t(target));
    const int64_t gop = w.windowBase + w.gopInWindow;
    ASSERT_EQ(gop, int64_t(gops[beyond ? 2 : 1]));
    EXPECT_EQ(w.damageAt, -1);
    ASSERT_TRUE(FillCutRecord(*env.ctx, w, env.path, 0).value);
    const MpegResult<int64_t> after = DamageAfterCut(*env.ctx, env.ctx->cuts.back(), int64_t(target), env.path);
    ASSERT_TRUE(after.ok());
    // The picture right after the lost header.
    EXPECT_EQ(after.value, beyond ? -1 : int64_t(gops[2] + 8));
  }
}

TEST(CutPoint, TargetBelowOneMegabyteMayChooseBeyondIt) {
  Bytes d;
  AddUnit(d, true);
  AddFillerPack(d);
  size_t later = AddUnit(d, true);
  AddFillerPack(d);
  MpegEnv env;
  EXPECT_EQ(Cut(env, d, 100).packOffset, int64_t(later));
}

TEST(PreviousSequenceHeader, LengthsAndSearchBack) {
  const size_t MiB = kMpegBufferSize;
  {  // 13 bytes to the next prefix: rejected; the search goes a megabyte further back.
    Bytes d = SequenceHeader(176, 144);
    Append(d, GopHeader());
    Append(d, Filler(MiB + MiB / 2 - d.size()));
    Bytes bad = SequenceHeader();
    bad.push_back(0x00);
    Append(d, bad);
    Append(d, GopHeader());
    Append(d, Filler(MiB / 2));
    int64_t cut = int64_t(d.size());
    Append(d, PackHeader());
    MpegEnv env;
    MpegScanContext& ctx = env.Open(d);
    SequenceHeaderRecord r = FindPreviousSequenceHeader(ctx, cut, env.path, 0).value;
    EXPECT_EQ(r.offset, -1);
    ASSERT_EQ(r.length, 12);
    EXPECT_EQ(Bytes(r.bytes, r.bytes + 12), SequenceHeader(176, 144));
  }
  for (int matrices : {1, 2}) {
    Bytes d = Filler(100);
    Append(d, SequenceHeader(320, 240, 3, matrices));
    Append(d, GopHeader());
    Append(d, Filler(1000));
    MpegEnv env;
    MpegScanContext& ctx = env.Open(d);
    SequenceHeaderRecord r = FindPreviousSequenceHeader(ctx, int64_t(d.size()), env.path, 0).value;
    EXPECT_EQ(r.length, 12 + 64 * matrices);
  }
  {  // None anywhere before the cut.
    Bytes d = Filler(5000);
    MpegEnv env;
    MpegScanContext& ctx = env.Open(d);
    SequenceHeaderRecord r = FindPreviousSequenceHeader(ctx, 4000, env.path, 0).value;
    EXPECT_EQ(r.offset, -1);
    EXPECT_EQ(r.length, -1);
  }
}

TEST(PreviousSequenceHeader, RememberedOnlyWithinTheJob) {
  Bytes d = Filler(600000);
  Append(d, SequenceHeader(320, 240));
  Append(d, GopHeader());
  Append(d, Filler(400000));
  const int64_t cut = int64_t(d.size());
  Append(d, PackHeader());
  const int64_t segmentStart = cut - 500000;
  {  // A header this job found earlier is reused for a cut near its segment start.
    MpegEnv env;
    MpegScanContext& ctx = env.Open(d);
    Bytes earlier = SequenceHeader(176, 144);
    ctx.rememberedSequenceHeader.offset = -1;
    ctx.rememberedSequenceHeader.length = 12;
    std::memcpy(ctx.rememberedSequenceHeader.bytes, earlier.data(), 12);
    SequenceHeaderRecord r = FindPreviousSequenceHeader(ctx, cut, env.path, segmentStart).value;
    EXPECT_EQ(Bytes(r.bytes, r.bytes + 12), earlier);
  }
  {  // A fresh job has nothing to reuse: it searches and finds the file's own header.
    MpegEnv env;
    MpegScanContext& ctx = env.Open(d);
    SequenceHeaderRecord r = FindPreviousSequenceHeader(ctx, cut, env.path, segmentStart).value;
    ASSERT_EQ(r.length, 12);
    EXPECT_EQ(Bytes(r.bytes, r.bytes + 12), SequenceHeader(320, 240));
  }
}

// Runs WriteMPEG_headers on buf for one cut and returns what it wrote.
struct Rewrite {
  MpegEnv env;
  Bytes out;
  int64_t result = 0;
  Rewrite() {
    env.Open(Filler(16));
    MpegScanContext& ctx = *env.ctx;
    ctx.videoPacketCode = 0x1E0;
    Bytes sys = SystemHeader({0xE0, 0xC0});
    std::memcpy(ctx.systemHeader.fixed, sys.data(), 12);
    for (size_t i = 12; i + 3 <= sys.size(); i += 3) {
      StreamEntry e;
      std::memcpy(e.bytes, sys.data() + i, 3);
      ctx.systemHeader.entries.push_back(e);
    }
    ctx.systemHeaderLength = int(sys.size());
  }
  void Run(const Bytes& buf, const CutRecord& cut, const MpegStreamInfo& info = {}) {
    MpegScanContext& ctx = *env.ctx;
    ctx.cuts = {cut};
    std::memcpy(ctx.buffer.data(), buf.data(), buf.size());
    File seg = File::Create(env.dir / "seg");
    ctx.segment = &seg;
    result = WriteMPEG_headers(ctx, buf.size(), env.path, 0, info).value;
    seg.Close();
    out = ReadFile(env.dir / "seg");
  }
};

CutRecord InsertionCut(size_t gop) {
  CutRecord c;
  c.packOffset = 0;
  c.systemHeaderOffset = -1;
  c.videoPacketOffset = 12;
  c.sequenceHeaderOffset = -1;
  Bytes seq = SequenceHeader(320, 240, 3, 2);
  c.sequenceHeaderLength = int32_t(seq.size());
  std::memcpy(c.sequenceHeaderBytes, seq.data(), seq.size());
  c.gopOffset = int64_t(gop);
  return c;
}

// The inserted header takes the place of the first old bytes after the
// payload start; the rest of the old picture bytes before the GOP become
// zero stuffing, so that a start code follows the header. The packet keeps
// its length and every later byte its offset.
TEST(HeaderRewrite, SequenceHeaderOverLeftoverDataWhenThereIsRoom) {
  for (size_t room : {size_t(140), size_t(200), size_t(1000)}) {
    SCOPED_TRACE(room);
    Bytes buf = PackHeader();
    Bytes pl = Filler(room, 0x66);
    Append(pl, GopHeader(0x80));
    Append(pl, Filler(50));
    Append(buf, Packet(0xE0, pl, 93003));
    const size_t payload = 12 + 11, gop = payload + room;
    Rewrite rw;
    rw.Run(buf, InsertionCut(gop));
    EXPECT_EQ(rw.result, int64_t(gop + 8));
    Bytes want = PackHeader();
    Append(want, SystemHeader({0xE0, 0xC0}));
    want.insert(want.end(), buf.begin() + 12, buf.begin() + payload);  // packet header, length unchanged
    Append(want, SequenceHeader(320, 240, 3, 2));
    Append(want, Bytes(room - 140, 0x00));
    Append(want, GopHeader(0xA0));
    EXPECT_EQ(rw.out, want);
  }
}

TEST(HeaderRewrite, PacketLengthenedWhenThereIsNoRoom) {
  Bytes buf = PackHeader();
  Bytes pl = Filler(30, 0x66);
  Append(pl, GopHeader(0x80));
  Append(pl, Filler(2279 - 5 - pl.size()));
  Append(buf, Packet(0xE0, pl, 93003));
  ASSERT_EQ(ReadBE16(buf.data() + 16), 2279u);
  const size_t gop = 12 + 11 + 30;
  Rewrite rw;
  rw.Run(buf, InsertionCut(gop));
  EXPECT_EQ(rw.result, int64_t(gop + 8));
  const size_t v = 12 + 18;  // after the pack header and the system header copy
  ASSERT_GE(rw.out.size(), v + 6 + 5 + 140 + 8);
  EXPECT_TRUE(HasCode(rw.out, v, 0xE0));
  EXPECT_EQ(ReadBE16(rw.out.data() + v + 4), 2389u);
  EXPECT_EQ(Bytes(rw.out.begin() + v + 6, rw.out.begin() + v + 11), TimeStamp(0x20, 93003));
  EXPECT_EQ(Bytes(rw.out.begin() + v + 11, rw.out.begin() + v + 151), SequenceHeader(320, 240, 3, 2));
  EXPECT_EQ(Bytes(rw.out.begin() + v + 151, rw.out.end()), GopHeader(0xA0));  // the 30 old bytes are dropped
  EXPECT_TRUE(rw.env.ui.messages().empty());                                  // not VCD: no question
}

TEST(HeaderRewrite, BrokenLinkOnlyOnOpenGops) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0x80, 0xA0}, {0x00, 0x20}, {0x40, 0x40}, {0xC0, 0xC0}};
  for (auto [in, out] : cases) {
    Bytes buf = PackHeader();
    Append(buf, SystemHeader({0xE0, 0xC0}));
    Bytes pl = SequenceHeader();
    Append(pl, GopHeader(in));
    Append(pl, Picture());
    size_t pkt = buf.size();
    Append(buf, Packet(0xE0, pl, 1000));
    size_t gop = pkt + 11 + 12;
    CutRecord c;
    c.systemHeaderOffset = 12;
    c.videoPacketOffset = int64_t(pkt);
    c.sequenceHeaderOffset = int64_t(pkt + 11);
    c.gopOffset = int64_t(gop);
    Rewrite rw;
    rw.Run(buf, c);
    Bytes want(buf.begin(), buf.begin() + std::ptrdiff_t(gop + 8));
    want[gop + 7] = out;
    EXPECT_EQ(rw.out, want) << int(in);
    EXPECT_EQ(rw.result, int64_t(gop + 8));
  }
}

struct AudioCase {
  Bytes buf;
  size_t early, kept, badSync, lateSync;
  CutRecord cut;
};

AudioCase MakeAudioCase() {
  AudioCase a;
  Bytes& b = a.buf;
  b = PackHeader();
  // The rest of a picture cut at the pack: a video packet without a time stamp.
  Append(b, Packet(0xE0, Filler(40)));
  a.early = b.size();
  Append(b, Packet(0xC0, AudioFrame(100), 90000));
  size_t vpkt = b.size();
  Bytes pl = SequenceHeader();
  Append(pl, GopHeader(0x40));
  Append(b, Packet(0xE0, pl, 93003));
  a.kept = b.size();
  Bytes two = AudioFrame(100, 0x9);  // another bitrate index than the reference
  Append(two, AudioFrame(100));
  Append(b, Packet(0xC0, two, 93003));
  a.badSync = a.kept + 11;
  a.lateSync = b.size() + 11;
  Append(b, Packet(0xC0, AudioFrame(100), 100000));
  Append(b, Filler(300));
  a.cut.systemHeaderOffset = -1;
  a.cut.videoPacketOffset = int64_t(vpkt);
  a.cut.sequenceHeaderOffset = int64_t(vpkt + 11);
  a.cut.gopOffset = int64_t(vpkt + 11 + 12);
  return a;
}

MpegStreamInfo Reference(int layer) {
  MpegStreamInfo info;
  Bytes h = AudioFrame(4);
  info.referenceAudio.header[0] = h[0];
  info.referenceAudio.header[1] = h[1];
  info.referenceAudio.header[2] = h[2] & 0xFC;
  info.referenceAudio.header[3] = h[3] & 0xF0;
  info.referenceAudio.layer = layer;
  info.referenceAudio.position = 0;
  return info;
}

TEST(HeaderRewrite, AudioCorrection) {
  AudioCase a = MakeAudioCase();
  {
    Rewrite rw;
    rw.env.job.CorrectInvalidAudioSync.value = 1;
    rw.env.ctx->audioPacketCode = 0x1C0;
    rw.Run(a.buf, a.cut, Reference(2));
    const uint8_t* b = rw.env.ctx->buffer.data();
    EXPECT_EQ(b[a.early + 3], 0xBE);  // PTS 90000 before the picture at 93003: padding
    EXPECT_EQ(b[a.kept + 3], 0xC0);   // PTS 93003 stays
    EXPECT_EQ(ReadBE32(b + a.badSync), 0u);
    EXPECT_EQ(b[a.badSync + 4], 0x44);
    EXPECT_EQ(b[a.badSync + 100], 0xFF);  // the matching frame after it is kept
    EXPECT_EQ(b[a.lateSync], 0xFF);
    // The change reaches the segment through the head it writes.
    EXPECT_EQ(rw.out[12 + 18 + a.early - 12 + 3], 0xBE);
  }
  for (int variant = 0; variant < 2; ++variant) {  // layer III reference, or the option off: nothing changes
    Rewrite rw;
    rw.env.job.CorrectInvalidAudioSync.value = variant == 0 ? 1 : 0;
    rw.env.ctx->audioPacketCode = 0x1C0;
    rw.Run(a.buf, a.cut, Reference(variant == 0 ? 3 : 2));
    EXPECT_EQ(Bytes(rw.env.ctx->buffer.data(), rw.env.ctx->buffer.data() + a.buf.size()), a.buf);
  }
}

TEST(HeaderRewrite, DamagedCutStaysWithinTheBuffer) {
  // Offsets past the bytes read and a video packet cut short.
  Bytes buf = PackHeader();
  Append(buf, {0x00, 0x00, 0x01, 0xE0, 0x10});
  CutRecord c = InsertionCut(5000);
  Rewrite rw;
  rw.Run(buf, c);
  EXPECT_LE(rw.result, int64_t(buf.size()));
  EXPECT_GE(rw.result, 0);
}

}  // namespace
}  // namespace tess::testing
