// Byte-pattern primitives, packet headers and the structure scans.

#include <gtest/gtest.h>

#include <cerrno>

#include "app/source_format.h"
#include "mpeg/byte_patterns.h"
#include "mpeg/messages.h"
#include "mpeg/structure_scan.h"
#include "tests/mpeg/mpeg_test_env.h"
#include "tests/mpeg/segment_checks.h"

namespace tess::testing {
namespace {

// Four zero bytes fit at offsets 0, 1 and 2 of the six leading zeros, so the search must step one
// byte after a match, not four.
TEST(BytePatterns, FindAllFindsOverlappingMatchesWithinLength) {
  Bytes b = {0, 0, 0, 0, 0, 0, 1, 0xBA};
  // The stale 99 shows that a search replaces what the list held instead of adding to it.
  std::vector<uint32_t> list = {99};
  EXPECT_EQ(FindAllPatterns(0x00000000, b.data(), b.size(), list), 3u);
  EXPECT_EQ(list, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(FindAllPatterns(0x000001BA, b.data(), b.size(), list), 1u);
  EXPECT_EQ(list[0], 4u);
  // A match that would end past length is not seen.
  EXPECT_EQ(FindAllPatterns(0x000001BA, b.data(), 7, list), 0u);
  // Three bytes cannot hold a four-byte pattern. An unsigned bound of length - 4 would wrap to a
  // huge number here.
  EXPECT_EQ(FindAllPatterns(0x000001BA, b.data(), 3, list), 0u);
}

TEST(BytePatterns, FindAllAgreesWithAPlainScan) {
  // Start codes planted at both ends and back to back, in noise rich in the
  // codes' own bytes.
  Rng rng{11};
  for (int round = 0; round < 50; ++round) {
    // At least four bytes, so that both copies below stay inside the buffer. Under eight bytes the
    // copy at the end overwrites part of the one at the start, which is why the wanted offsets are
    // read back from the bytes and not assumed.
    Bytes b(size_t(4 + rng.Below(3000)));
    const uint8_t alphabet[] = {0x00, 0x00, 0x01, 0xBA, 0xB3, 0x00, 0xE0, 0x7F};
    for (uint8_t& x : b) x = alphabet[rng.Below(sizeof alphabet)];
    const Bytes code = {0, 0, 1, 0xBA};
    std::copy(code.begin(), code.end(), b.begin());
    std::copy(code.begin(), code.end(), b.end() - 4);
    // Zero gives overlapping matches, and 0xBA000001 is the end of one pack code followed by the
    // start of another code, which a search that skips whole codes would miss.
    for (uint32_t pattern : {0x000001BAu, 0x000001B3u, 0x00000100u, 0x00000000u, 0xBA000001u}) {
      std::vector<uint32_t> want, got;
      // The bound is written as i + 4 <= size, so the last offset tried is size - 4, where a code
      // was planted.
      for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (ReadBE32(b.data() + i) == pattern) want.push_back(uint32_t(i));
      FindAllPatterns(pattern, b.data(), b.size(), got);
      ASSERT_EQ(got, want) << std::hex << pattern << " in " << b.size() << " bytes";
    }
  }
}

TEST(BytePatterns, FindPatternFirstLastMaskAndBounds) {
  // The two sync words, FF F3 at 0 and FF FD at 6, differ in their low bits. Passing
  // kAudioSyncCode as both pattern and mask compares just the bits set in it, so both match.
  // Offset 6 is also the last start that fits in ten bytes.
  Bytes b = {0xFF, 0xF3, 0x00, 0x00, 0x01, 0xB3, 0xFF, 0xFD, 0x10, 0x00};
  EXPECT_EQ(FindPattern(0x000001B3, b.data(), 0, b.size(), true), 2);
  EXPECT_EQ(FindPattern(kAudioSyncCode, b.data(), 0, b.size(), true, kAudioSyncCode), 0);
  EXPECT_EQ(FindPattern(kAudioSyncCode, b.data(), 0, b.size(), false, kAudioSyncCode), 6);
  EXPECT_EQ(FindPattern(kAudioSyncCode, b.data(), 1, b.size(), true, kAudioSyncCode), 6);
  EXPECT_EQ(FindPattern(0x000001B3, b.data(), 7, b.size(), true), -1);  // start beyond length - 4
  EXPECT_EQ(FindPattern(0x000001B3, b.data(), 0, 5, true), -1);         // would end past length
  EXPECT_EQ(FindPattern(0x000001B3, b.data(), 0, 2, true), -1);
}

// The value is compared with the top bits of the big-endian word at the offset. At offset 4 the
// byte 0x21 is 0010 0001: its top four bits give 2, its top two give 0 and not 1.
TEST(BytePatterns, MatchLeadingBits) {
  Bytes b = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00};
  EXPECT_TRUE(MatchLeadingBits(0x000001, b.data(), b.size(), 24, 0));
  EXPECT_FALSE(MatchLeadingBits(0x000001, b.data(), b.size(), 24, 1));
  EXPECT_TRUE(MatchLeadingBits(0x2, b.data(), b.size(), 4, 4));
  EXPECT_FALSE(MatchLeadingBits(0x1, b.data(), b.size(), 2, 4));
  EXPECT_FALSE(MatchLeadingBits(0x2, b.data(), b.size(), 4, 5));  // word would pass the end
}

TEST(PacketHeader, StuffingStdAndTimeStamps) {
  struct Case {
    Bytes head;  // bytes after the length field
    size_t payload;
    // 0 when the header carries no time stamp, as in the first case.
    int64_t pts;
  };
  Bytes pts = TimeStamp(0x20, 93003);
  // Prefix 0x30 announces a PTS with a DTS after it. The two times differ, so returning the DTS by
  // mistake would fail the check.
  Bytes ptsDts = TimeStamp(0x30, 93003);
  Append(ptsDts, TimeStamp(0x10, 90000));
  // Two stuffing bytes, then the two-byte STD buffer field, whose top bits are 01. The payload
  // then starts at 6 + 2 + 2 + 5 = 15.
  Bytes withStd = {0xFF, 0xFF, 0x60, 0x20};
  Append(withStd, pts);
  const Case cases[] = {
      {{0x0F}, 7, 0},
      {pts, 11, 93003},
      {ptsDts, 16, 93003},
      {withStd, 15, 93003},
  };
  for (const Case& c : cases) {
    // The length field says 0x08E7 = 2279, far more than the bytes that follow: a header counts as
    // complete once its own bytes are there, even if the payload is not.
    Bytes p = {0x00, 0x00, 0x01, 0xE0, 0x08, 0xE7};
    Append(p, c.head);
    Append(p, Filler(4));
    PacketHeaderInfo h = ParsePacketHeader(p.data(), p.size(), 0);
    EXPECT_TRUE(h.complete);
    EXPECT_EQ(h.packetLength, 2279u);
    EXPECT_EQ(h.payloadStart, c.payload);
    EXPECT_EQ(h.pts, c.pts);
    // Cut anywhere inside the header: never past the bytes given.
    for (size_t n = 0; n < c.payload; ++n) {
      PacketHeaderInfo t = ParsePacketHeader(p.data(), n, 0);
      EXPECT_FALSE(t.complete);
      EXPECT_LE(t.payloadStart, n);
    }
  }
}

// The smallest file the scan accepts: one pack, a system header naming just video, and one packet
// holding a sequence header and a GOP header. The rate code goes into the low four bits of the
// sequence header's byte 7.
Bytes SeqFile(int rateCode) {
  Bytes d = PackHeader();
  Append(d, SystemHeader({0xE0}));
  Bytes pl = SequenceHeader(320, 240, rateCode);
  Append(pl, GopHeader());
  Append(d, Packet(0xE0, pl, 90000));
  return d;
}

TEST(CompressionData, PictureSizeAndRate) {
  MpegEnv env;
  MpegScanContext& ctx = env.Open(SeqFile(3));
  MpegStreamInfo info;
  ASSERT_TRUE(GetMPEG_compression_data(ctx, env.path, info));
  EXPECT_EQ(info.width, 320);  // 00 00 01 B3 14 00 F0
  EXPECT_EQ(info.height, 240);
  EXPECT_DOUBLE_EQ(info.frameRate, 25.0);
  // The file has no audio packet, so there is no frame to refer to and the position stays -1.
  EXPECT_EQ(info.referenceAudio.position, -1);
}

TEST(CompressionData, IllegalPictureRatesRefused) {
  // Codes 1 to 8 are legal: 0 and 9 lie just outside that range, and 15 is the largest value four
  // bits can hold.
  for (int code : {0, 9, 15}) {
    MpegEnv env;
    MpegScanContext& ctx = env.Open(SeqFile(code));
    MpegStreamInfo info;
    EXPECT_FALSE(GetMPEG_compression_data(ctx, env.path, info)) << code;
    EXPECT_EQ(info.frameRate, -1.0);
    EXPECT_TRUE(env.ui.ShowedMessage("ERROR:\n\nThe MPEG video stream is using an illegal frame rate.")) << code;
  }
}

TEST(CompressionData, NoSequenceHeaderFails) {
  MpegEnv env;
  Bytes d = PackHeader();
  Append(d, Packet(0xE0, Filler(100)));
  MpegScanContext& ctx = env.Open(d);
  MpegStreamInfo info;
  EXPECT_FALSE(GetMPEG_compression_data(ctx, env.path, info));
  EXPECT_TRUE(env.ui.ShowedMessage(
      "ERROR:\n\nMPEG file does not contain SEQUENCE Headers.\nSmart Split option cannot be used."));
}

TEST(SystemHeaderScan, VideoCountAndStreamCodes) {
  struct Case {
    std::initializer_list<uint8_t> ids;
    int videos;
    // Stream codes are 0x100 plus the stream id, or 0 when the header lists no stream of that
    // kind. Where two ids of a kind are listed the larger is expected: 0xE1 comes last in its
    // list, 0xC1 first in its own.
    uint32_t video, audio;
  };
  const Case cases[] = {
      {{0xE0, 0xC0}, 1, 0x1E0, 0x1C0},
      {{0xE0, 0xE1, 0xC0}, 2, 0x1E1, 0x1C0},
      {{0xE0, 0xC1, 0xC0}, 1, 0x1E0, 0x1C1},
      {{0xC0}, 0, 0, 0x1C0},
  };
  for (const Case& c : cases) {
    MpegEnv env;
    Bytes d = PackHeader();
    Append(d, SystemHeader(c.ids));
    Append(d, Packet(0xBE, Filler(50)));
    MpegScanContext& ctx = env.Open(d);
    EXPECT_EQ(GetSystemHeader(ctx, env.path).value, c.videos);
    EXPECT_EQ(ctx.videoPacketCode, c.video);
    EXPECT_EQ(ctx.audioPacketCode, c.audio);
    // Twelve fixed bytes, start code and length included, plus three for each stream: 18 for the
    // pair 0xE0 and 0xC0.
    EXPECT_EQ(ctx.systemHeaderLength, int(12 + 3 * c.ids.size()));
    EXPECT_EQ(ctx.systemHeader.entries.size(), c.ids.size());
  }
}

TEST(SystemHeaderScan, HeaderNearChunkEndIsReadWhole) {
  MpegEnv env;
  // The 12-byte pack header uses part of the 500 bytes left, so the 21-byte system header begins
  // 488 bytes before the kMpegBufferSize mark.
  Bytes d = Filler(kMpegBufferSize - 500);
  Append(d, PackHeader());
  Append(d, SystemHeader({0xE0, 0xC0, 0xC1}));
  Append(d, Filler(5000));
  MpegScanContext& ctx = env.Open(d);
  EXPECT_EQ(GetSystemHeader(ctx, env.path).value, 1);
  EXPECT_EQ(ctx.systemHeader.entries.size(), 3u);
}

TEST(VcdScan, OrdinaryAndVcdLayouts) {
  {
    MpegEnv env;
    MpegScanContext& ctx = env.Open(MakeStream(200000));
    const MpegResult<bool> vcd = CheckVCD_Format(ctx, env.path);
    // An ordinary stream is a successful answer of false, so callers must look at ok() as well as
    // value to tell it from a failed scan.
    EXPECT_TRUE(vcd.ok());
    EXPECT_FALSE(vcd.value);
    EXPECT_TRUE(ctx.vcdHeaderPath.empty());
  }
  {
    MpegEnv env;
    StreamLayout l;
    l.vcd = true;
    Bytes d = MakeStream(200000, l);
    MpegScanContext& ctx = env.Open(d);
    ASSERT_TRUE(CheckVCD_Format(ctx, env.path).value);
    EXPECT_EQ(ctx.videoPacketCode, 0x1E0u);
    EXPECT_EQ(ctx.audioPacketCode, 0x1C0u);
    ASSERT_FALSE(ctx.vcdHeaderPath.empty());
    EXPECT_EQ(env.job.intermediateFile, ctx.vcdHeaderPath);
    // Exactly the two header packs: up to the third pack.
    size_t third = FindCode(d, FindCode(d, FindCode(d, 0, 0xBA) + 1, 0xBA) + 1, 0xBA);
    EXPECT_EQ(ReadFile(ctx.vcdHeaderPath), Bytes(d.begin(), d.begin() + third));
    // The header file outlives the scan, so the test removes it itself.
    DeleteFile(ctx.vcdHeaderPath);
  }
}

TEST(VcdScan, ExistingTmpBesideSourceIsNotOverwritten) {
  MpegEnv env;
  StreamLayout l;
  l.vcd = true;
  // This is the name the scan would choose beside the source, already taken by someone else's
  // file.
  WriteFile(env.path + ".tmp", std::string("keep me"));
  MpegScanContext& ctx = env.Open(MakeStream(100000, l));
  ASSERT_TRUE(CheckVCD_Format(ctx, env.path).value);
  EXPECT_NE(ctx.vcdHeaderPath, env.path + ".tmp");
  EXPECT_EQ(ReadFile(env.path + ".tmp"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  DeleteFile(ctx.vcdHeaderPath);
}

TEST(VcdScan, HeaderFileFallsBackToAPrivateTemporary) {
  StreamLayout l;
  l.vcd = true;
  {  // The source's directory refuses the file: a private temporary is used.
    MpegEnv env;
    MpegScanContext& ctx = env.Open(MakeStream(100000, l));
    const std::string beside = env.path + ".tmp";
    // The hook returns an errno to make an operation fail and 0 to let it through. Creating this
    // one path is refused, so a file elsewhere can still be made.
    SetFaultHook([&](FileOp op, const std::string& p) { return op == FileOp::Create && p == beside ? EACCES : 0; });
    bool vcd = CheckVCD_Format(ctx, env.path).value;
    // Cleared before the assertion, because a failed ASSERT returns at once and would leave behind
    // a hook that refers to the local string beside.
    SetFaultHook(nullptr);
    ASSERT_TRUE(vcd);
    EXPECT_NE(ctx.vcdHeaderPath, beside);
    EXPECT_TRUE(PathExists(ctx.vcdHeaderPath));
    DeleteFile(ctx.vcdHeaderPath);
  }
  {  // Neither can be had: fatal, and nothing is left behind.
    MpegEnv env;
    MpegScanContext& ctx = env.Open(MakeStream(100000, l));
    // The source was opened before this hook is set, so the refusals strike the header file and
    // not the input.
    SetFaultHook([](FileOp op, const std::string&) { return op == FileOp::Create || op == FileOp::Open ? EACCES : 0; });
    const MpegResult<bool> vcd = CheckVCD_Format(ctx, env.path);
    SetFaultHook(nullptr);
    EXPECT_FALSE(vcd.value);
    ASSERT_FALSE(vcd.ok());
    // The private temporary was made and could not be opened: its open names it.
    const Status& cause = vcd.status.cause();
    EXPECT_EQ(cause.code(), StatusCode::OpenFailed);
    EXPECT_EQ(cause.err(), EACCES);
    // The cause's context is the temporary's path, which lets the test check that the file was
    // removed after its open failed.
    EXPECT_FALSE(PathExists(cause.context()));
    // The driver shows the text; the scan shows nothing.
    EXPECT_EQ(vcd.status.message(), MpegVcdHeaderCreateFailed(cause.context(), EACCES));
    EXPECT_TRUE(env.ui.messages().empty());
    // The job must not be left naming a file that no longer exists.
    EXPECT_TRUE(env.job.intermediateFile.empty());
  }
}

TEST(VcdScan, NoSystemHeaderIsFatal) {
  MpegEnv env;
  // Filler holds no start codes at all. Unlike a stream with an ordinary system header, this is an
  // error and not a plain false.
  MpegScanContext& ctx = env.Open(Filler(3000));
  const MpegResult<bool> vcd = CheckVCD_Format(ctx, env.path);
  EXPECT_FALSE(vcd.ok());
  EXPECT_EQ(vcd.status.cause().code(), StatusCode::BadFormat);
  EXPECT_EQ(vcd.status.message(),
            "ERROR:\n\nMPEG file does not contain any SYSTEM Headers.\nSmart Split option cannot be used.");
}

TEST(AudioHeaderScan, FramesPacketsAndTheLast100Bytes) {
  MpegEnv env;
  Bytes d = PackHeader();
  Bytes a = Filler(10);
  Append(a, AudioFrame(50));
  Append(d, Packet(0xC0, a, 93003));
  MpegScanContext& ctx = env.Open(d);
  ctx.audioPacketCode = 0x1C0;
  AudioFrameInfo f = GetAudioHeader(ctx, d.data(), true, 0, d.size() + 100);
  ASSERT_NE(f.position, -1);
  // 12 bytes of pack header, 11 of packet header with its PTS, and 10 of filler put the frame at
  // 33.
  EXPECT_EQ(size_t(f.position), 12 + 11 + 10);
  EXPECT_EQ(f.layer, 2);
  EXPECT_EQ(f.pts, 93003);
  // Bitrate index 8 sits in the high four bits of the frame header's third byte.
  EXPECT_EQ(f.header[2], 0x80);
  // Continuing past the only frame finds nothing more.
  EXPECT_EQ(GetAudioHeader(ctx, d.data(), false, size_t(f.position) + 4, d.size()).position, -1);
  // A packet beginning within the last 100 bytes is not used.
  Bytes tail = Filler(200);
  // The packet begins at 200 of 251 bytes, past the limit at 151, although the frame in it is
  // otherwise like the one found above.
  Append(tail, Packet(0xC0, AudioFrame(40), 1000));
  EXPECT_EQ(GetAudioHeader(ctx, tail.data(), true, 0, tail.size()).position, -1);
  // A frame in a later packet is found when the first has none.
  Bytes two = Packet(0xC0, Filler(60), 500);
  Append(two, Packet(0xC0, AudioFrame(200), 600));
  Append(two, Filler(200));
  AudioFrameInfo g = GetAudioHeader(ctx, two.data(), true, 0, two.size());
  // The frame takes the stamp of the packet that holds it, not the 500 of the packet searched
  // before it.
  EXPECT_EQ(g.pts, 600);
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

TEST(SourceFormat, PackClassification) {
  // The byte after the start code tells the versions apart: 0x21 begins with bits 0010 for MPEG-1,
  // 0x44 with 01 for MPEG-2.
  auto pack = [](uint8_t marker) {
    Bytes p = {0x00, 0x00, 0x01, 0xBA, marker, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01};
    return p;
  };
  struct Case {
    Bytes data;
    SourceFormat code;
  };
  // Two packs that agree are needed for an answer: mixed has one of each version and single has
  // just one pack, so both stay unknown.
  Bytes m1 = pack(0x21), m2 = pack(0x44), mixed = pack(0x21), single = Filler(100);
  Append(m1, Filler(50));
  Append(m1, pack(0x21));
  Append(m2, Filler(50));
  Append(m2, pack(0x44));
  Append(mixed, Filler(50));
  Append(mixed, pack(0x44));
  Append(single, pack(0x21));
  Bytes asfPrefix = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE};
  const Case cases[] = {
      {m1, SourceFormat::kMpeg1Ps},      {m2, SourceFormat::kMpeg2Ps},        {mixed, SourceFormat::kUnknown},
      {single, SourceFormat::kUnknown},  {asfPrefix, SourceFormat::kUnknown},  // 15 bytes: never ASF
      {Bytes(), SourceFormat::kUnknown},
  };
  for (const Case& c : cases) {
    MpegEnv env;
    WriteFile(env.path, c.data);
    EXPECT_EQ(QuerySourceFormat(env.job, env.path), c.code);
  }
  MpegEnv env;
  // The worker ends the process on this answer.
  EXPECT_EQ(QuerySourceFormat(env.job, env.dir / "missing.mpg"), SourceFormat::kFatal);
  // Asserted, not expected, because the next line reads the first message.
  ASSERT_EQ(env.ui.messages().size(), 1u);
  // rfind from position 0 tests for a prefix: the reason that follows the dash is left unchecked.
  EXPECT_EQ(env.ui.messages()[0].rfind("ERROR:\n\nUnable to open file:  " + env.dir / "missing.mpg" + "  -  ", 0), 0u);
}

}  // namespace
}  // namespace tess::testing
