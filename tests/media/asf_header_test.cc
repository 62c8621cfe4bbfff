// The ASF header reader on hand-made headers: stream counts, picture size,
// DVR-MS detection, damaged object sizes and the MPEG-2 frame rate.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/source_format.h"
#include "job/job_record.h"
#include "media_core/asf_header.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The builders copy these byte for byte into the file, so they are held in file order; a GUID as
// printed has its first three fields the other way round.
const Bytes kHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Bytes kFileProps = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                          0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Bytes kStreamProps = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                            0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Bytes kAudio = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const Bytes kVideo = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// Appends v in n bytes, lowest byte first: 0x0161 in 2 bytes gives 61 01. From the ninth byte on
// it writes zeros, because shifting a 64-bit value by 64 or more is undefined; that lets Put(o, 0,
// 24) clear three fields at once.
void Put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}
void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The size of 104 counts the GUID and the size field itself: 16 + 8 + 16 + 24 + 8 + 8 + 8 + 16. A
// field added or resized here must change it too, or a reader stepping by the size lands inside
// the next object.
Bytes FileProperties(uint64_t duration, uint64_t preroll) {
  Bytes o = kFileProps;
  Put(o, 104, 8);
  Put(o, Bytes(16, 0x11));
  Put(o, 0, 8 * 3);
  Put(o, duration, 8);
  Put(o, 0, 8);
  Put(o, preroll, 8);
  Put(o, 0, 16);
  return o;
}

// The defaults describe an unencrypted video stream that counts as DVR-MS. The fourcc must stay
// four characters long, as the sizes in StreamProperties are fixed.
struct StreamSpec {
  bool video = true;
  int width = 720, height = 480;
  std::string fourcc = "DVR ";
  bool encrypted = false;
};

Bytes StreamProperties(const StreamSpec& s) {
  Bytes o = kStreamProps;
  // Video takes 11 bytes of picture size and flags plus a 40-byte bitmap header, 51 in all; audio
  // takes an 18-byte wave format. The fixed part before them is 78 bytes, so a video object is 129
  // bytes long.
  size_t specific = s.video ? 51 : 18;
  Put(o, 78 + specific, 8);
  Put(o, s.video ? kVideo : kAudio);
  Put(o, Bytes(16, 0));  // error correction type
  Put(o, 0, 8);          // time offset
  Put(o, specific, 4);
  Put(o, 0, 4);
  // The low bits hold the stream number and the top bit marks encrypted content. Each stream built
  // here is number 1, so tests with several streams count objects, not distinct numbers.
  Put(o, s.encrypted ? 0x8001 : 0x0001, 2);
  Put(o, 0, 4);
  if (s.video) {
    Put(o, uint64_t(s.width), 4);
    Put(o, uint64_t(s.height), 4);
    o.push_back(2);
    Put(o, 40, 2);
    Put(o, 40, 4);  // biSize
    Put(o, uint64_t(s.width), 4);
    Put(o, uint64_t(s.height), 4);
    Put(o, 1, 2);
    Put(o, 24, 2);
    for (char c : s.fourcc) o.push_back(uint8_t(c));
    Put(o, 0, 20);
  } else {
    Put(o, 0x0161, 2);
    Put(o, 2, 2);
    Put(o, 44100, 4);
    Put(o, 16000, 4);
    Put(o, 4096, 2);
    Put(o, 16, 2);
    Put(o, 0, 2);
  }
  return o;
}

// The 30 is the header's own fixed part: 16 + 8 + 4 + 1 + 1. sizeOverride changes the declared
// size and leaves the bytes as they are; -1 declares the true size.
Bytes Header(const std::vector<Bytes>& objects, int64_t sizeOverride = -1) {
  Bytes body;
  for (const Bytes& o : objects) Put(body, o);
  Bytes h = kHeaderGuid;
  Put(h, sizeOverride >= 0 ? uint64_t(sizeOverride) : 30 + body.size(), 8);
  Put(h, objects.size(), 4);
  h.push_back(1);
  h.push_back(2);
  Put(h, body);
  return h;
}

// dir has to stay above path, since members are initialised in order and path is built from it.
struct AsfEnv {
  TempDir dir;
  IsolatedHome home;
  ScriptedFrontEnd ui;
  std::string path = dir / "rec.dvr-ms";
};

TEST(AsfHeader, DvrMsDetectionThroughSourceFormat) {
  struct Case {
    std::string fourcc;
    SourceFormat code;
  };
  const Case cases[] = {{"DVR ", SourceFormat::kDvrMs},
                        {"dvr ", SourceFormat::kDvrMs},
                        {"WMV3", SourceFormat::kAsf},
                        {"DVRX", SourceFormat::kAsf}};
  for (const Case& c : cases) {
    // A new environment for each case, so the check for no messages can't see those of an earlier
    // one.
    AsfEnv env;
    StreamSpec v;
    v.fourcc = c.fourcc;
    WriteFile(env.path, Header({FileProperties(0, 0), StreamProperties(v)}));
    JobRecord job;
    job.ui = &env.ui;
    EXPECT_EQ(QuerySourceFormat(job, env.path), c.code) << c.fourcc;
    EXPECT_TRUE(env.ui.messages().empty());
  }
}

TEST(AsfHeader, CountsSizesAndTheLaterVideoStream) {
  AsfEnv env;
  // The two video streams differ in width, height, fourcc and encryption, so the values expected
  // below can come only from the later one.
  StreamSpec first;
  first.width = 320;
  first.fourcc = "WMV3";
  StreamSpec second;
  second.width = 720;
  second.height = 576;
  second.encrypted = true;
  StreamSpec audio;
  audio.video = false;
  WriteFile(env.path, Header({FileProperties(123456789, 3000), StreamProperties(first), StreamProperties(audio),
                              StreamProperties(second)}));
  CAsfHeaderInfo info(&env.ui);
  ASSERT_TRUE(info.GetASF_CompressionData(env.path));
  EXPECT_EQ(info.videoStreamCount, 2);
  EXPECT_EQ(info.audioStreamCount, 1);
  EXPECT_EQ(info.videoWidth, 720);
  EXPECT_EQ(info.videoHeight, 576);
  EXPECT_TRUE(info.videoEncrypted);
  EXPECT_EQ(info.playDuration, 123456789);
  EXPECT_EQ(info.preroll, 3000);
  // The low byte of the format tag 0x0161, which lies first in the file.
  EXPECT_EQ(info.audioFormatData[0], 0x61);
  CAsfHeaderInfo fresh(&env.ui);
  EXPECT_TRUE(fresh.IsDvrMsFile(env.path));  // the later stream carries "DVR "
}

TEST(AsfHeader, RefusalsAndMessages) {
  {
    AsfEnv env;
    StreamSpec audio;
    audio.video = false;
    WriteFile(env.path, Header({FileProperties(0, 0), StreamProperties(audio)}));
    CAsfHeaderInfo a(&env.ui), b(&env.ui);
    EXPECT_FALSE(a.IsDvrMsFile(env.path));
    EXPECT_FALSE(b.GetASF_CompressionData(env.path));
    EXPECT_TRUE(env.ui.ShowedMessage(
        "ERROR:\n\nDVR-MS file does not contain a video stream.\nSmart Split operation can not continue."));
  }
  {
    AsfEnv env;
    // The first byte matches the header GUID and the second does not, so a look at the first byte
    // alone would accept this file.
    WriteFile(env.path, Bytes(64, 0x30));
    CAsfHeaderInfo a(&env.ui);
    EXPECT_FALSE(a.ReadHeaderObjects(env.path));
    EXPECT_EQ(env.ui.messages(), std::vector<std::string>{"ERROR:\n\nInvalid ASF Header in file:  " + env.path +
                                                          "  \n\nSmart Split operation can not continue."});
  }
  {
    AsfEnv env;
    CAsfHeaderInfo a(&env.ui);
    EXPECT_FALSE(a.ReadHeaderObjects(env.dir / "missing"));
    // rfind with position 0 tests for a prefix; the rest of the message depends on the temporary
    // path.
    EXPECT_EQ(env.ui.messages()[0].rfind("ERROR:\n\nUnable to open file:  ", 0), 0u);
  }
}

TEST(AsfHeader, DamagedObjectSizesEndTheWalk) {
  // An object size of 0 would never advance; a stream properties object cut
  // by the end of the header data must not be copied.
  Bytes zero = kStreamProps;
  // The object is its GUID and a size of 0, 24 bytes. A sound video stream follows it in the first
  // case, so a count of 0 shows that the walk stopped there.
  Put(zero, 0, 8);
  Bytes shortVideo = StreamProperties(StreamSpec());
  // The size field still says 129, but 90 bytes remain: the 78 fixed ones and 12 of the 51 that
  // should follow.
  shortVideo.resize(90);
  struct Case {
    Bytes header;
    int videos;
  };
  const Case cases[] = {
      {Header({zero, StreamProperties(StreamSpec())}), 0},
      {Header({StreamProperties(StreamSpec()), shortVideo}), 1},
      {Header({StreamProperties(StreamSpec())}, 20 * 1048576), 1},  // size above 10 MiB, file shorter
  };
  for (const Case& c : cases) {
    AsfEnv env;
    WriteFile(env.path, c.header);
    CAsfHeaderInfo info(&env.ui);
    // With no video expected, either result passes and the stream count below decides.
    EXPECT_TRUE(info.GetASF_CompressionData(env.path) || c.videos == 0);
    EXPECT_EQ(info.videoStreamCount, c.videos);
    EXPECT_LE(info.headerSize, CAsfHeaderInfo::kMaxHeaderBytes);
  }
}

TEST(AsfHeader, Mpeg2FrameRate) {
  struct Case {
    int code;
    double rate;
  };
  // Codes 1, 4 and 8 lie in the range MPEG-2 defines, 0 and 9 just outside it; those two must give
  // a rate of 0 and the warning.
  const Case cases[] = {{1, 24000.0 / 1001}, {4, 30000.0 / 1001}, {8, 60.0}, {0, 0.0}, {9, 0.0}};
  for (const Case& c : cases) {
    AsfEnv env;
    Bytes f = Header({FileProperties(0, 0), StreamProperties(StreamSpec())});
    // Filler without a zero byte, so no start code can appear before the sequence header.
    Put(f, Bytes(5000, 0x82));
    // After the start code come 12 bits each of width and height, 0x2D0 and 0x1E0 for 720x480. The
    // next byte holds the aspect ratio in its high half and the frame rate code in its low half:
    // code 4 gives 0x24.
    Put(f, {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, uint8_t(0x20 | c.code), 0xFF, 0xFF, 0xE0, 0x18});
    Put(f, Bytes(100, 0x82));
    WriteFile(env.path, f);
    CAsfHeaderInfo info(&env.ui);
    ASSERT_TRUE(info.GetASF_CompressionData(env.path));
    EXPECT_DOUBLE_EQ(info.GetMPEG2_Framerate(env.path), c.rate) << c.code;
    EXPECT_EQ(env.ui.ShowedMessage("WARNING:\n\nThe DVR-MS video stream is using an illegal frame rate."),
              c.rate == 0.0);
  }
  AsfEnv env;
  // Here the filler runs to the end of the file. The rate is 0 as for an illegal code, and the
  // message tells the two apart.
  Bytes f = Header({StreamProperties(StreamSpec())});
  Put(f, Bytes(1000, 0x82));
  WriteFile(env.path, f);
  CAsfHeaderInfo info(&env.ui);
  ASSERT_TRUE(info.GetASF_CompressionData(env.path));
  EXPECT_EQ(info.GetMPEG2_Framerate(env.path), 0.0);
  EXPECT_TRUE(env.ui.ShowedMessage(
      "WARNING:\n\nNo MPEG SEQUENCE Headers were detected. \nVideo frame rate can not be determined."));
}

}  // namespace
}  // namespace tess::testing
