// The DV-AVI type from the stream headers, the facts of a DV frame, and the
// DV audio check that corrects a probed sample rate the frames disagree with.

#include "media/dv_avi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "job/job_record.h"
#include "job/log.h"
#include "media/dv_audio_check.h"
#include "media/smart_muxer.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "tests/media/dv_fixture.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

// A macro and not a helper function, because GTEST_SKIP returns only from the function it stands
// in: from a helper, the test body would run on without ffmpeg.
#define REQUIRE_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed"

using Bytes = std::vector<uint8_t>;

// Least significant byte first, the byte order of RIFF sizes and index fields, whatever the host's
// order.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutCc(Bytes& b, const char* s) { b.insert(b.end(), s, s + 4); }
// One RIFF chunk: id, size, data. An odd length gets a zero byte that the size field leaves out,
// so 9 data bytes make an 18-byte chunk that says 9. Offsets worked out in the tests must count
// that byte.
Bytes Chunk(const char* id, const Bytes& data) {
  Bytes b;
  PutCc(b, id);
  Put32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}
// The list type is part of the data, so the size field counts its four bytes too; the contents
// start 12 bytes after the start of the list.
Bytes List(const char* type, const Bytes& data) {
  Bytes d;
  PutCc(d, type);
  d.insert(d.end(), data.begin(), data.end());
  return Chunk("LIST", d);
}
// A stream list with nothing but a 56-byte strh: type at 0, handler at 4, zeros after that. The
// start field that FindStreamStartField looks for lies 28 bytes into this data.
Bytes StreamList(const char* type) {
  Bytes strh;
  PutCc(strh, type);
  PutCc(strh, "dvsd");
  strh.resize(56, 0);
  return List("strl", Chunk("strh", strh));
}
// Puts the form type at byte 8 and the first chunk of body at byte 12. Tests that damage byte 0 or
// 8 rely on these places.
Bytes Riff(const Bytes& body) {
  Bytes d;
  PutCc(d, "AVI ");
  d.insert(d.end(), body.begin(), body.end());
  return Chunk("RIFF", d);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DvAviType, FirstStreamHeaderDecides) {
  const Bytes avih = Chunk("avih", Bytes(56, 0));
  Bytes cut = Riff(List("hdrl", avih + StreamList("iavs")));
  // The whole file has 164 bytes and the strh data starts at byte 108, so 26 of its 56 bytes
  // remain. The type iavs is still among them, yet the answer must be -1: a header that is not
  // whole does not count.
  cut.resize(cut.size() - 30);  // the stream header runs past the end
  Bytes notRiff = Riff(List("hdrl", avih + StreamList("iavs")));
  notRiff[0] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    // 1 when the first stream is iavs, 2 when it is vids, -1 when the headers give no answer.
    int type;
  } cases[] = {
      {"iavs", Riff(List("hdrl", avih + StreamList("iavs"))), 1},
      {"vids then auds", Riff(List("hdrl", avih + StreamList("vids") + StreamList("auds"))), 2},
      {"auds first", Riff(List("hdrl", avih + StreamList("auds") + StreamList("vids"))), -1},
      {"header list after junk", Riff(Chunk("JUNK", Bytes(64, 0)) + List("hdrl", StreamList("iavs"))), 1},
      {"header list beyond 2 MiB", Riff(Chunk("JUNK", Bytes(kDvTypeProbeBytes, 0)) + List("hdrl", StreamList("iavs"))),
       -1},
      {"cut off", cut, -1},
      {"not RIFF", notRiff, -1},
      {"empty", {}, -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "t.avi", c.bytes);
    ScriptedFrontEnd ui;
    EXPECT_EQ(ReadDvAviType(ui, dir / "t.avi"), c.type);
    // Content that gives no type is not an error for the user: even the -1 cases stay silent.
    // Messages are for files that cannot be opened or read, which UnreadableFileGetsItsMessage
    // checks.
    EXPECT_TRUE(ui.messages().empty());
  }
}

// Where a segment's audio start goes: the dwStart of the stream's own
// header, never past the bytes read.
// An AVI whose form the demuxer does not know still opens as RIFF, or names
// its form where a RIFF header has it.
TEST(DvAviType, OpensAsAviWhateverElseIsDamaged) {
  const Bytes avi = Riff(List("hdrl", StreamList("iavs")));
  Bytes form = avi, riff = avi, neither = avi;
  std::memcpy(&form[8], "AfI ", 4);
  riff[0] = 'X';
  // Either mark alone is enough, RIFF at byte 0 or the form at byte 8, so only damage to both
  // makes the answer false.
  neither[0] = neither[8] = 'X';
  EXPECT_TRUE(OpensAsAvi(avi.data(), avi.size()));
  EXPECT_TRUE(OpensAsAvi(form.data(), form.size()));
  EXPECT_TRUE(OpensAsAvi(riff.data(), riff.size()));
  EXPECT_FALSE(OpensAsAvi(neither.data(), neither.size()));
  EXPECT_FALSE(OpensAsAvi(avi.data(), 3));
  EXPECT_FALSE(OpensAsAvi(nullptr, 0));
}

// A DV frame of n sequences (12 a channel in the 625/50 system, 10 in the
// 525/60 one): each opens with its header block, the rest is filler.
Bytes DvSequences(size_t n, size_t perChannel) {
  // The filler must not look like a header block, or sequences would be counted at wrong places;
  // 0xFF differs from the 0x1F that opens each sequence.
  Bytes f(n * kDvSequenceBytes, 0xFF);
  for (size_t s = 0; s < n; ++s) {
    f[s * kDvSequenceBytes] = 0x1F;
    // The high four bits hold the sequence number, which starts again at 0 for each channel: with
    // 12 a channel, s = 13 is number 1 and gives 0x17.
    f[s * kDvSequenceBytes + 1] = uint8_t((s % perChannel) << 4 | 0x07);
    f[s * kDvSequenceBytes + 2] = 0;
  }
  return f;
}

TEST(DvFramePlace, SequencesOpenWithTheirHeaderBlock) {
  const Bytes pal = DvSequences(12, 12);
  Bytes headerHit = pal;
  // Turns 0x1F into 0xFF. Only the first sequence loses its header, so 11 of 12 still count.
  headerHit[0] ^= 0xE0;
  // Both are filled up to a full frame again below, so it is the place of the headers and not the
  // length that fails. Late by 12000 bytes, header blocks still stand at sequence starts, but
  // number 1 is where 0 belongs and so on. The count of 0 shows that the number is compared with
  // the place.
  const Bytes shifted(pal.begin() + 200, pal.end()), bySequence(pal.begin() + 12000, pal.end());
  struct Case {
    const char* name;
    Bytes bytes;
    size_t inPlace;
  } cases[] = {
      {"625/50", pal, 12},
      {"525/60", DvSequences(10, 10), 10},
      {"two channels", DvSequences(24, 12), 24},
      {"first header block damaged", headerHit, 11},
      {"read 200 bytes late", shifted + Bytes(200, 0xFF), 0},
      {"read a sequence late", bySequence + Bytes(12000, 0xFF), 0},
      {"no whole number of sequences", Bytes(pal.begin(), pal.end() - 1), 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DvSequencesInPlace(c.bytes.data(), c.bytes.size()), c.inPlace);
  }
  // A null pointer gives 0 even with the size of a full 625/50 frame, 12 sequences of 12000 bytes.
  EXPECT_EQ(DvSequencesInPlace(nullptr, 144000), 0u);
}

// Chunks of two frames with an audio chunk between, after some junk: the
// frame nearest to where a stale index points is found where it really is.
TEST(DvFramePlace, NearestChunkWithMoreSequencesInPlace) {
  const Bytes frame = DvSequences(12, 12);
  Bytes damaged = frame;
  // Wipes the first byte of every header block, which leaves a chunk of the right id and size with
  // no sequence in place.
  for (size_t s = 0; s < 12; ++s) damaged[s * kDvSequenceBytes] = 0xFF;
  const Bytes file = Chunk("JUNK", Bytes(300, 0)) + Chunk("00dc", frame) + Chunk("01wb", Bytes(4000, 1)) +
                     Chunk("00dc", frame) + Chunk("00dc", damaged);
  // Places of the frame data, behind each 8-byte chunk header: 316, 148332 and 292340. All data
  // lengths here are even, so there are no pad bytes to add.
  const size_t first = 308 + 8, second = first + frame.size() + 8 + 4000 + 8, third = second + frame.size() + 8;
  const size_t size = frame.size();
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), first + 200, size, 0), first);
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), first - 200, size, 0), first);
  // The target 143332 lies inside the first frame's data, but is 5000 bytes from the second start
  // and 143016 from the first. Distance to the start decides, not which chunk holds the target.
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), second - 5000, size, 0), second);
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), third, size, 0), second) << "no sequence in place";
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), file.size() + 1000, size, 0), second);
  // The last argument is a count to beat, not to reach: both good frames have 12 in place, and 12
  // is not more than 12.
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), first, size, 12), std::nullopt) << "none has more";
  EXPECT_EQ(NearestDvFrameChunk(file.data(), file.size(), first, size - 1, 0), std::nullopt) << "another size";
  // One byte short of the second frame's end, so that chunk is out although the target is exactly
  // its start, and the first one wins.
  EXPECT_EQ(NearestDvFrameChunk(file.data(), second + size - 1, second, size, 0), first) << "cut off by the end";
  EXPECT_EQ(NearestDvFrameChunk(file.data(), 100, 0, size, 0), std::nullopt);
  EXPECT_EQ(NearestDvFrameChunk(nullptr, 0, 0, size, 0), std::nullopt);
}

// An idx1 entry that names no stream's chunk makes the demuxer number the
// frames after it one early; a file without idx1 has nothing wrong.
TEST(AviIndexEntries, EveryEntryNamesAStreamsChunk) {
  // An idx1 entry is 16 bytes: the chunk id and three 32-bit fields. The value 16 in them is
  // arbitrary, as the ids are what is tested.
  const auto entry = [](const char* id) {
    Bytes e;
    PutCc(e, id);
    for (int i = 0; i < 3; ++i) Put32(e, 16);
    return e;
  };
  const Bytes sound = entry("00dc") + entry("01wb") + entry("rec ") + entry("00__") + entry("0Adb");
  Bytes broken = sound;
  // Byte 16 is the first byte of the second entry's id, so 01wb no longer starts with a digit. The
  // first entry stays good.
  broken[16] = 1;
  EXPECT_TRUE(AviIndexEntriesSound(sound.data(), sound.size()));
  EXPECT_FALSE(AviIndexEntriesSound(broken.data(), broken.size()));
  EXPECT_TRUE(AviIndexEntriesSound(broken.data(), 16)) << "the broken entry past the bytes";
  EXPECT_TRUE(AviIndexEntriesSound(nullptr, 0));

  TempDir dir;
  const Bytes movi = List("movi", Chunk("00dc", Bytes(10, 0)));
  const Bytes head = List("hdrl", StreamList("vids"));
  struct Case {
    const char* name;
    Bytes file;
    bool sound;
  } cases[] = {
      {"sound", Riff(head + movi + Chunk("idx1", sound)), true},
      {"broken entry", Riff(head + movi + Chunk("idx1", broken)), false},
      {"no idx1", Riff(head + movi), true},
      {"idx1 cut off",
       [&] {
         Bytes f = Riff(head + movi + Chunk("idx1", broken));
         // Keeps 36 of the 80 entry bytes: two whole entries and four bytes of the third. The
         // chunk's size field still says 80, so the entries that are there must be checked even
         // when the chunk is cut off.
         f.resize(f.size() - broken.size() + 36);  // the broken second entry and a bit
         return f;
       }(),
       false},
      {"not RIFF", head + movi + Chunk("idx1", broken), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "t.avi", c.file);
    EXPECT_EQ(AviIndexEntriesSound(dir / "t.avi"), c.sound);
  }
  // A file that cannot be opened counts as sound, as does one that is not RIFF; false is for a
  // broken entry that was found.
  EXPECT_TRUE(AviIndexEntriesSound(dir / "none.avi"));
}

TEST(AviStreamStart, FieldOfTheStreamsOwnHeader) {
  const Bytes avih = Chunk("avih", Bytes(56, 0));
  // The 9-byte JUNK has a pad byte behind it. A walk that forgets it would land one byte early and
  // miss the second stream's list.
  const Bytes file = Riff(List("hdrl", avih + StreamList("vids") + Chunk("JUNK", Bytes(9, 0)) + StreamList("auds")));
  const std::string text(file.begin(), file.end());
  // 8 bytes of chunk header and 28 bytes into the strh data. The first strh is at 100 and the
  // second at 194, so the fields are at 136 and 230.
  const int64_t second = int64_t(text.find("strh", text.find("strh") + 1)) + 8 + 28;
  EXPECT_EQ(FindStreamStartField(file.data(), file.size(), 0), int64_t(text.find("strh")) + 8 + 28);
  EXPECT_EQ(FindStreamStartField(file.data(), file.size(), 1), second);
  // Guards the test's own arithmetic: 28 bytes before the field must be the type of the second
  // stream.
  EXPECT_EQ(text.substr(size_t(second) - 28, 4), "auds");
  EXPECT_EQ(FindStreamStartField(file.data(), file.size(), 2), -1);
  EXPECT_EQ(FindStreamStartField(file.data(), file.size(), -1), -1);
  // The bytes end exactly where the field would begin.
  EXPECT_EQ(FindStreamStartField(file.data(), size_t(second), 1), -1) << "the header cut off";
  EXPECT_EQ(FindStreamStartField(nullptr, 0, 0), -1);
}

TEST(DvAviType, UnreadableFileGetsItsMessage) {
  TempDir dir;
  ScriptedFrontEnd ui;
  EXPECT_EQ(ReadDvAviType(ui, dir / "none.avi"), -1);
  WriteFile(dir / "t.avi", Riff(List("hdrl", StreamList("iavs"))));
  // Opening still works and only reads fail, which tells the second message from the first.
  SetFaultHook([](FileOp op, const std::string&) { return op == FileOp::Read ? EIO : 0; });
  EXPECT_EQ(ReadDvAviType(ui, dir / "t.avi"), -1);
  // Cleared before the ASSERT below, which would leave the test on failure and keep the hook set
  // for the tests that follow.
  SetFaultHook({});
  ASSERT_EQ(ui.messages().size(), 2u);
  EXPECT_EQ(ui.messages()[0],
            "ERROR:\n\nUnable to open file:  " + (dir / "none.avi") + "  -  No such file or directory");
  EXPECT_EQ(ui.messages()[1], "ERROR:\n\nUnable to read file:  " + (dir / "t.avi") + "  -  Input/output error");
  EXPECT_EQ(ui.shown()[0].icon, Icon::Error);
}

// Frames from the ffmpeg DV muxer: system, size and the audio rate in the
// AAUX source pack; a short buffer is no frame.
TEST(DvFrame, PacksGiveSystemSizeAndRate) {
  REQUIRE_FFMPEG();
  struct Case {
    DvSource s;
    size_t size;
  } cases[] = {{{"pal48", true, 48000, 1, false, 0.2}, 144000},
               {{"ntsc48", false, 48000, 1, false, 0.2}, 120000},
               {{"pal32", true, 32000, 1, false, 0.2}, 144000}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.name);
    std::vector<std::string> a = DvInputArgs(c.s);
    a.insert(a.end(), {"-f", "dv", dir / "f.dv"});
    ASSERT_EQ(RunCommand(a).exitCode, 0);
    Bytes raw = ReadFile(dir / "f.dv");
    // The buffer holds several frames, so frameSize has to come from the frame's own content and
    // not from the buffer's length.
    auto f = ParseDvFrame(raw.data(), raw.size());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pal, c.s.pal);
    EXPECT_EQ(f->frameSize, c.size);
    EXPECT_EQ(f->sampleRate, uint32_t(c.s.sampleRate));
    EXPECT_EQ(DvPackSampleRate(f->info.dwDVAAuxSrc), uint32_t(c.s.sampleRate));
    EXPECT_NE(f->info.dwDVVAuxSrc, 0xFFFFFFFFu);
    // One byte less than a frame is refused.
    EXPECT_FALSE(ParseDvFrame(raw.data(), c.size - 1));
  }
}

// The log split at its newlines; text after the last newline is left out.
std::vector<std::string> LogLines() {
  std::vector<uint8_t> b = ReadFile(LogPath());
  std::vector<std::string> lines;
  std::string cur;
  for (uint8_t c : b) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += char(c);
    }
  }
  return lines;
}

// A Type-1 file whose DVINFO says 32 kHz over frames of 48 kHz (a probe of
// the headers reports 32 kHz), checked over the first seconds and over 0 to
// 0; an agreeing file; a file without audio.
TEST(DvAudioCheck, CorrectsARateTheFramesDisagreeWith) {
  REQUIRE_FFMPEG();
  struct Case {
    const char* name;
    DvSource s;
    bool lyingDvInfo;
    bool result;
    uint32_t rateAfter;
    bool corrected;
  } cases[] = {
      {"type1 lying DVINFO", {"t1", true, 48000, 1, true, 1.5}, true, true, 48000, true},
      {"type1 under a second", {"t1s", true, 48000, 1, true, 0.4}, true, true, 48000, true},
      {"type2 agreeing", {"t2", true, 48000, 1, false, 1.0}, false, true, 48000, false},
      {"type1 agreeing", {"t1a", false, 48000, 1, true, 1.0}, false, true, 48000, false},
      {"no audio", {"na", true, 0, 0, false, 1.0}, false, false, 48000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so that the log holds only this case's lines; the agreeing cases
    // expect it to be empty.
    IsolatedHome home;
    TempDir dir;
    const std::string path = dir / "in.avi";
    if (c.lyingDvInfo) {
      std::vector<std::string> a = DvInputArgs(c.s);
      a.insert(a.end(), {"-f", "dv", dir / "in.dv"});
      ASSERT_EQ(RunCommand(a).exitCode, 0);
      auto frames = DvFrames(ReadFile(dir / "in.dv"));
      ASSERT_FALSE(frames.empty());
      DVINFO info = ParseDvFrame(frames[0].data(), frames[0].size())->info;
      // Clears bits 27 to 29 and sets them to 2. Only the DVINFO written to the stream format
      // lies; the frames keep their 48 kHz packs.
      info.dwDVAAuxSrc = (info.dwDVAAuxSrc & ~(7u << 27)) | (2u << 27);  // SMP 32 kHz
      ASSERT_TRUE(WriteType1(path, frames, c.s.pal, &info));
    } else {
      ASSERT_TRUE(MakeDvFixture(c.s, path));
    }
    MediaType probed;
    if (c.s.type1 && c.s.sampleRate) {
      auto declared = DvAviDeclaredAudioType(path);
      ASSERT_TRUE(declared);
      probed = *declared;
    } else {
      // No declared type to read here, so the probe is taken to be 48 kHz 16-bit stereo.
      probed = PcmAudioType(2, 48000, 16);
    }
    EXPECT_EQ(probed.wfx.nSamplesPerSec, c.lyingDvInfo ? 32000u : 48000u);
    // The check changes probed in place, so the values to compare with are copied first.
    const MediaType before = probed;
    ScriptedFrontEnd ui;
    JobRecord job;
    job.ui = &ui;
    job.logEnabled = true;
    EXPECT_EQ(ValidateDV_AudioSampleRate(job, path, c.s.type1, 0, DvAudioCheckStop(c.s.seconds), probed), c.result);
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_EQ(probed.wfx.nSamplesPerSec, c.rateAfter);
    EXPECT_EQ(probed.wfx.nChannels, before.wfx.nChannels);
    EXPECT_EQ(probed.wfx.nBlockAlign, before.wfx.nBlockAlign);
    // A case that logs nothing may leave no file at all, which counts as no lines.
    const std::vector<std::string> lines = PathExists(LogPath()) ? LogLines() : std::vector<std::string>{};
    if (c.corrected) {
      // The byte rate must follow the sample rate: 48000 times a block of 4 bytes. The old value
      // in the log is 32000 * 4 = 128000.
      EXPECT_EQ(probed.wfx.nAvgBytesPerSec, 192000u);
      const std::vector<std::string> want = {
          "** WARNING:  Audio Stream information differs from IMediaDet values...",
          FormatLogLine("ValidateDV_AudioSampleRate:  IMediaDet - WAVEFORMATEX->nSamplesPerSec", 32000),
          FormatLogLine("ValidateDV_AudioSampleRate:  Modified - WAVEFORMATEX->nSamplesPerSec", 48000),
          FormatLogLine("ValidateDV_AudioSampleRate:  IMediaDet - WAVEFORMATEX->nAvgBytesPerSec", 128000),
          FormatLogLine("ValidateDV_AudioSampleRate:  Modified - WAVEFORMATEX->nAvgBytesPerSec", 192000),
      };
      EXPECT_EQ(lines, want);
    } else if (c.result) {
      EXPECT_EQ(probed.wfx.nAvgBytesPerSec, before.wfx.nAvgBytesPerSec);
      EXPECT_TRUE(lines.empty());
    } else {
      // ASSERT, since the lines are indexed next. This failure goes to the log and the return
      // value only; the front end gets no message.
      ASSERT_EQ(lines.size(), 4u);  // one text line of four lines
      EXPECT_EQ(lines[0], "ValidateDV_AudioSampleRate:  WARNING:");
      EXPECT_EQ(lines[2], "Unable to connect AVI Splitter pins to the Sample Grabber.");
    }
  }
}

// Without logging the correction is still made and nothing is written.
TEST(DvAudioCheck, CorrectsSilentlyWithoutTheLog) {
  REQUIRE_FFMPEG();
  IsolatedHome home;
  TempDir dir;
  // The reverse of the lying DVINFO above: frames of 32 kHz under a probe of 48 kHz, so the rate
  // is corrected downwards.
  ASSERT_TRUE(MakeDvFixture({"t2", true, 32000, 1, false, 0.5}, dir / "in.avi"));
  MediaType probed = PcmAudioType(2, 48000, 16);
  ScriptedFrontEnd ui;
  // logEnabled is left at its default, which this test needs to be off.
  JobRecord job;
  job.ui = &ui;
  // Start and stop are both 0, and the rate must still be read from the frames.
  EXPECT_TRUE(ValidateDV_AudioSampleRate(job, dir / "in.avi", false, 0, 0, probed));
  EXPECT_EQ(probed.wfx.nSamplesPerSec, 32000u);
  EXPECT_EQ(probed.wfx.nAvgBytesPerSec, 128000u);
  EXPECT_FALSE(PathExists(LogPath()));
}

}  // namespace
}  // namespace tess::testing
