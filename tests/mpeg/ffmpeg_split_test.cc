// Detection and smart split of media made by the ffmpeg command, checked by
// ffmpeg's own decoder.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app/core/worker.h"
#include "app/source_format.h"
#include "media_core/media_services.h"
#include "mpeg/smart_split.h"
#include "platform/paths.h"
#include "tests/mpeg/ffmpeg_fixture.h"
#include "tests/mpeg/mpeg_test_env.h"
#include "tests/mpeg/segment_checks.h"

namespace tess::testing {
namespace {

constexpr size_t MiB = 1048576;

#define REQUIRE_FFMPEG() \
  if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed"

TEST(SourceFormatFfmpeg, DetectionCodes) {
  REQUIRE_FFMPEG();
  MpegEnv env;
  struct Case {
    const char* name;
    int fixture;  // -1: empty file
    SourceFormat code;
  };
  const Case cases[] = {
      {"m1.mpg", int(Fixture::Mpeg1), SourceFormat::kMpeg1Ps}, {"vcd.mpg", int(Fixture::Vcd), SourceFormat::kMpeg1Ps},
      {"m2.vob", int(Fixture::Mpeg2), SourceFormat::kMpeg2Ps}, {"a.asf", int(Fixture::Asf), SourceFormat::kAsf},
      {"a.avi", int(Fixture::Avi), SourceFormat::kUnknown},    {"empty.mpg", -1, SourceFormat::kUnknown},
  };
  for (const Case& c : cases) {
    std::string p = env.dir / c.name;
    if (c.fixture < 0) {
      WriteFile(p, std::string());
    } else {
      std::string why;
      ASSERT_TRUE(MakeFixture(Fixture(c.fixture), p, &why)) << why;
    }
    EXPECT_EQ(QuerySourceFormat(env.job, p), c.code) << c.name;
  }
  EXPECT_TRUE(env.ui.messages().empty()) << env.ui.Dump();
}

// The cut offsets the driver logged: pack and GOP of each cut.
std::vector<std::pair<int64_t, int64_t>> LoggedCuts() {
  std::ifstream in(LogPath());
  std::string line;
  std::vector<std::pair<int64_t, int64_t>> cuts;
  const std::string pack = "SmartSplitFile: Pack location [ondisk]:  ";
  const std::string gop = "SmartSplitFile: GOP location [ondisk]:  ";
  while (std::getline(in, line)) {
    if (line.rfind(pack, 0) == 0) cuts.push_back({std::stoll(line.substr(pack.size())), -1});
    if (line.rfind(gop, 0) == 0 && !cuts.empty()) cuts.back().second = std::stoll(line.substr(gop.size()));
  }
  return cuts;
}

// Decoder complaint lines a segment may cause: a cut falls inside the audio
// and video packets around it, so the decoder meets a torn packet or two of
// each stream at either end of a segment (FFmpeg folds repeats into one
// "Last message repeated" line). Damage inside a segment gives many more.
constexpr int kMaxSegmentComplaints = 10;

struct SplitReport {
  std::vector<int> complaints;
  int sourceComplaints = 0;
  size_t decoded = 0, sourcePictures = 0;
};

// Splits the fixture and checks every segment against the source.
SplitReport SplitAndCheck(Fixture fixture, uint32_t sizeKB, bool audioCorrection) {
  const size_t segmentSize = size_t(sizeKB) * 1024;
  SplitReport report;
  MpegEnv env;
  std::string why;
  EXPECT_TRUE(MakeFixture(fixture, env.path, &why)) << why;
  const bool vcd = fixture == Fixture::Vcd;
  Bytes src = ReadFile(env.path);
  env.job.segmentSizeKB = sizeKB;
  env.job.logEnabled = env.job.logRequested = true;
  env.job.CorrectInvalidAudioSync.value = audioCorrection ? 1 : 0;
  ApplyOutcome(env.job, SmartSplitFile(env.job, env.path, MediaLibrariesAvailable), env.ui);
  EXPECT_EQ(env.ui.messages(), std::vector<std::string>{}) << env.ui.Dump();
  EXPECT_FALSE(env.job.logEnabled);  // the log was asked for: kept, and logging ends

  std::vector<Bytes> segs;
  for (int n = 0; PathExists(env.Segment(n)); ++n) segs.push_back(ReadFile(env.Segment(n)));
  EXPECT_GE(segs.size(), 3u);
  auto cuts = LoggedCuts();
  EXPECT_EQ(cuts.size() + 1, segs.size());

  // A segment's first GOP is its cut's GOP: no other lies between the pack
  // and it, even where the muxer left out pack headers.
  for (const auto& [pack, gop] : cuts) {
    EXPECT_EQ(FindCode(src, size_t(pack), 0xB8), size_t(gop)) << "cut at pack " << pack;
  }

  if (!audioCorrection) {
    // Removing the added headers and end codes gives back the source.
    SplitCheck c =
        CheckSegmentsGiveBackSource(segs, src, vcd, vcd ? VcdHeaderPacks(src) : Bytes(), FirstSystemHeader(src));
    EXPECT_TRUE(c.ok) << c.why;
    for (size_t k = 1; c.ok && k < segs.size() && k - 1 < cuts.size(); ++k) {
      EXPECT_EQ(int64_t(c.sourceStart[k]), cuts[k - 1].first);
      size_t g = size_t(cuts[k - 1].second);
      bool open = !(src[g + 7] & 0x40);
      EXPECT_EQ(c.patchedGop[k], open ? int64_t(g) : -1) << k;
    }
  }
  for (size_t k = 0; k < segs.size(); ++k) {
    const Bytes& s = segs[k];
    if (k + 1 < segs.size()) {
      EXPECT_TRUE(HasCode(s, s.size() - 4, 0xB9)) << k;
      size_t added = 4 + (k == 0 ? 0 : vcd ? VcdHeaderPacks(src).size() : FirstSystemHeader(src).size());
      EXPECT_LE(s.size(), segmentSize + added) << k;
      EXPECT_GE(s.size(), segmentSize - MiB) << k;
    } else {
      EXPECT_EQ(s.back(), src.back());
    }
    if (k > 0) {
      EXPECT_TRUE(HasCode(s, 0, 0xBA)) << k;
      if (vcd) {
        EXPECT_EQ(Bytes(s.begin(), s.begin() + VcdHeaderPacks(src).size()), VcdHeaderPacks(src)) << k;
      } else {
        EXPECT_TRUE(HasCode(s, 12, 0xBB)) << k;
      }
      size_t cutGopInSeg = FindCode(s, 0, 0xB8);
      EXPECT_LT(FindCode(s, 0, 0xB3), cutGopInSeg) << k;
    }
  }

  // Decoding: each segment alone, its first picture, and the pictures kept.
  std::vector<std::string> srcMd5 = FrameMd5s(env.path);
  std::vector<PictureInfo> pictures = Pictures(env.path);
  EXPECT_EQ(srcMd5.size(), pictures.size());
  // The source picture a segment must start with: the intra picture that
  // begins nearest the GOP header of its cut.
  auto pictureAt = [&](int64_t gop) {
    size_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].type != "I") continue;
      int64_t dist = std::llabs(pictures[i].packetPos - gop);
      if (dist < bestDistance) {
        bestDistance = dist;
        best = i;
      }
    }
    return best;
  };
  report.sourceComplaints = Decode(env.path).complaints;
  EXPECT_EQ(report.sourceComplaints, 0) << "the fixture itself is damaged";
  size_t decoded = 0;
  for (size_t k = 0; k < segs.size(); ++k) {
    std::string name = env.Segment(int(k));
    DecodeResult d = Decode(name);
    EXPECT_EQ(d.exitCode, 0) << name << "\n" << d.text;
    report.complaints.push_back(d.complaints);
    EXPECT_LE(d.complaints, kMaxSegmentComplaints) << name << "\n" << d.text;
    std::vector<std::string> md5 = FrameMd5s(name);
    EXPECT_FALSE(md5.empty()) << name;
    if (md5.empty()) continue;
    decoded += md5.size();
    size_t want = k == 0 ? 0 : pictureAt(cuts[k - 1].second);
    EXPECT_EQ(md5[0], srcMd5[want]) << "segment " << k << " should start with source picture " << want;
  }
  EXPECT_GE(decoded * 100, srcMd5.size() * 97) << decoded << " of " << srcMd5.size();
  report.decoded = decoded;
  report.sourcePictures = srcMd5.size();
  return report;
}

std::string Describe(const SplitReport& r) {
  std::string s = "source " + std::to_string(r.sourceComplaints) + ", segments";
  for (int c : r.complaints) s += " " + std::to_string(c);
  return s + " (pictures " + std::to_string(r.decoded) + " of " + std::to_string(r.sourcePictures) + ")";
}

TEST(SmartSplitFfmpeg, Mpeg1SystemStream) {
  REQUIRE_FFMPEG();
  SplitReport plain = SplitAndCheck(Fixture::Mpeg1, 2048, false);
  SplitReport corrected = SplitAndCheck(Fixture::Mpeg1, 2048, true);
  RecordProperty("complaints", Describe(plain));
  RecordProperty("complaints_audio_correction", Describe(corrected));
}

TEST(SmartSplitFfmpeg, VideoCd) {
  REQUIRE_FFMPEG();
  SplitReport plain = SplitAndCheck(Fixture::Vcd, 1024, false);
  SplitReport corrected = SplitAndCheck(Fixture::Vcd, 1024, true);
  RecordProperty("complaints", Describe(plain));
  RecordProperty("complaints_audio_correction", Describe(corrected));
}

}  // namespace
}  // namespace tess::testing

namespace tess::testing {
namespace {

// The video elementary stream of a system stream that starts with a pack:
// the payloads of its video packets, found by walking the packets by their
// lengths.
Bytes VideoPayloads(const Bytes& d) {
  Bytes out;
  size_t at = 0;
  while (at + 6 <= d.size() && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1) {
    const uint8_t id = d[at + 3];
    if (id == 0xBA) {
      at += 12;
      continue;
    }
    if (id < 0xBB) break;
    const size_t end = std::min(d.size(), at + 6 + ((size_t(d[at + 4]) << 8) | d[at + 5]));
    if (id == 0xE0) {
      size_t p = at + 6;
      while (p < end && d[p] == 0xFF) ++p;
      if (p < end && (d[p] & 0xC0) == 0x40) p += 2;
      if (p < end) p += (d[p] & 0xF0) == 0x20 ? 5 : (d[p] & 0xF0) == 0x30 ? 10 : 1;
      if (p < end) out.insert(out.end(), d.begin() + std::ptrdiff_t(p), d.begin() + std::ptrdiff_t(end));
    }
    at = end;
  }
  return out;
}

// The next start code at or after from that is not user or extension data.
size_t NextHeaderCode(const Bytes& d, size_t from) {
  for (size_t i = from; i + 4 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] != 0xB2 && d[i + 3] != 0xB5) return i;
  return std::string::npos;
}

// Sequence and GOP start codes written over picture data inside the video
// packets where the cuts are searched: the cuts still land on real GOPs, so
// every segment's video starts with a sequence header, a GOP and a picture,
// and decodes to the source's own pictures.
TEST(SmartSplitFfmpeg, StartCodesInsideVideoPayloadsAreNotCuts) {
  REQUIRE_FFMPEG();
  MpegEnv env;
  std::string why;
  ASSERT_TRUE(MakeFixture(Fixture::Mpeg1, env.path, &why)) << why;
  Bytes src = ReadFile(env.path);
  // The source's own sequence header and a GOP header, written over picture
  // data: the picture ends there and what follows is no picture.
  const auto sequenceHeader = src.begin() + std::ptrdiff_t(FindCode(src, 0, 0xB3));
  Bytes fake(sequenceHeader, sequenceHeader + 12);
  Append(fake, GopHeader(0x40));
  // After every GOP that two packs follow before the next GOP, in the video
  // packet after the first: a pack/GOP pair a cut search may meet last.
  int planted = 0;
  for (size_t gop = FindCode(src, 0, 0xB8); gop != std::string::npos; gop = FindCode(src, gop + 4, 0xB8)) {
    const size_t pack = FindCode(src, gop, 0xBA), nextGop = FindCode(src, gop + 4, 0xB8);
    const size_t v = pack == std::string::npos ? pack : FindCode(src, pack, 0xE0);
    if (v == std::string::npos || nextGop == std::string::npos || v + 3000 > nextGop) continue;
    // Another pack before the next GOP: the cut at that GOP starts there,
    // after the false headers.
    if (FindCode(src, v + 4, 0xBA) > nextGop) continue;
    const size_t middle = v + 6 + ((size_t(src[v + 4]) << 8) | src[v + 5]) / 2;
    std::copy(fake.begin(), fake.end(), src.begin() + std::ptrdiff_t(middle));
    ++planted;
  }
  ASSERT_GE(planted, 20);
  WriteFile(env.path, src);
  env.job.segmentSizeKB = 2048;

  ApplyOutcome(env.job, SmartSplitFile(env.job, env.path, MediaLibrariesAvailable), env.ui);
  EXPECT_EQ(env.ui.messages(), std::vector<std::string>{}) << env.ui.Dump();

  const std::vector<std::string> srcMd5 = FrameMd5s(env.path);
  size_t next = 0;  // the first source picture no segment has given yet
  size_t decoded = 0;
  int segments = 0;
  for (; PathExists(env.Segment(segments)); ++segments) {
    const std::string name = env.Segment(segments);
    SCOPED_TRACE(name);
    const Bytes video = VideoPayloads(ReadFile(name));
    const size_t sequence = FindCode(video, 0, 0xB3);
    const size_t gop = NextHeaderCode(video, sequence + 4);
    ASSERT_NE(sequence, std::string::npos);
    ASSERT_TRUE(HasCode(video, gop, 0xB8));
    EXPECT_TRUE(HasCode(video, NextHeaderCode(video, gop + 4), 0x00));
    // Its pictures are the source's, in order, after those of the segment
    // before. The last two of a segment followed by another may differ:
    // the picture whose end lies past the cut's pack is torn, and so is
    // what leans on it.
    std::vector<std::string> md5 = FrameMd5s(name);
    if (PathExists(env.Segment(segments + 1))) md5.resize(md5.size() > 2 ? md5.size() - 2 : 0);
    ASSERT_FALSE(md5.empty());
    auto at = std::find(srcMd5.begin() + std::ptrdiff_t(next), srcMd5.end(), md5[0]);
    ASSERT_NE(at, srcMd5.end());
    const size_t start = size_t(at - srcMd5.begin());
    ASSERT_LE(start + md5.size(), srcMd5.size());
    EXPECT_TRUE(std::equal(md5.begin(), md5.end(), at));
    next = start + md5.size();
    decoded += md5.size();
  }
  EXPECT_GE(segments, 3);
  EXPECT_EQ(next, srcMd5.size());
  EXPECT_GE(decoded * 100, srcMd5.size() * 97) << decoded << " of " << srcMd5.size();
}

}  // namespace
}  // namespace tess::testing
