// Replays a generated mutation corpus through the fuzz entry points, so the
// normal and sanitizer builds check them on every run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "media_core/asf_format.h"
#include "media_core/asf_header.h"
#include "mpeg/byte_patterns.h"
#include "tests/fuzz/mpeg_scan_entry.h"
#include "tests/fuzz/pack_walk_entry.h"
#include "tests/mpeg/mpeg_builder.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// Damage typical of broken streams: flipped bytes, start codes and lengths
// in odd places, truncation.
Bytes Mutate(Bytes d, Rng& r) {
  // One to eight edits. The loop stops early once a truncation or an erase has emptied the buffer,
  // because an offset can't be drawn from zero bytes.
  int edits = 1 + int(r.Below(8));
  for (int e = 0; e < edits && !d.empty(); ++e) {
    size_t at = r.Below(d.size());
    switch (r.Below(6)) {
      case 0: d[at] ^= uint8_t(1u << r.Below(8)); break;
      case 1: {
        static const uint8_t codes[] = {0xBA, 0xBB, 0xB3, 0xB8, 0xE0, 0xC0, 0xBE};
        // Inserted rather than written over, so everything behind it shifts and the enclosing
        // packet's length no longer fits.
        Bytes sc = {0x00, 0x00, 0x01, codes[r.Below(sizeof codes)]};
        d.insert(d.begin() + long(at), sc.begin(), sc.end());
        break;
      }
      case 2:
        // The guard skips the edit when the offset is the last byte, which has no neighbour to
        // overwrite.
        if (at + 2 <= d.size()) d[at] = d[at + 1] = 0xFF;
        break;
      case 3: d.resize(at); break;
      case 4: d[at] = 0xFF; break;
      // Removes up to 63 bytes, clamped to the end of the buffer.
      default: d.erase(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + r.Below(64)))); break;
    }
  }
  return d;
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  StreamLayout plain;
  // One GOP unit takes 12929 bytes here (2834 with stamped video and audio, then five filler packs
  // of 2019), so 60000 bytes hold five GOPs.
  plain.gopInterval = 9000;
  seeds.push_back(MakeStream(60000, plain));
  StreamLayout vcd = plain;
  vcd.vcd = true;
  vcd.sequenceEveryGop = false;
  vcd.gopAtPayloadStart = true;
  seeds.push_back(MakeStream(60000, vcd));
  StreamLayout bare = plain;
  bare.sequenceEveryGop = false;
  bare.audio = false;
  seeds.push_back(MakeStream(40000, bare));
  return seeds;
}

TEST(FuzzReplay, MpegScannersSurviveDamagedStreams) {
  IsolatedHome home;
  Rng r{12345};
  std::vector<Bytes> seeds = Seeds();
  for (int i = 0; i < 240; ++i) {
    Bytes input = Mutate(seeds[size_t(i) % seeds.size()], r);
    TempDir dir;
    fuzzing::RunMpegFileCase(input.data(), input.size(), dir.path());
    // Every pack the scanner finds lies inside the input and is a pack
    // start code there; a second search finds the same.
    std::vector<uint32_t> packs, again;
    FindAllPatterns(kPackStartCode, input.data(), input.size(), packs);
    for (uint32_t at : packs) {
      ASSERT_LE(size_t(at) + 4, input.size()) << "case " << i;
      EXPECT_EQ((Bytes{input.begin() + at, input.begin() + at + 4}), (Bytes{0x00, 0x00, 0x01, 0xBA})) << "case " << i;
    }
    FindAllPatterns(kPackStartCode, input.data(), input.size(), again);
    EXPECT_EQ(packs, again) << "case " << i;
  }
  TempDir dir;
  fuzzing::RunMpegFileCase(nullptr, 0, dir.path());
}

// Seeds past the walker's 64 KiB window too, so that the streamed walk
// carries packets and start codes across its buffer's edge.
TEST(FuzzReplay, PackWalkerKeepsToItsBytes) {
  std::vector<Bytes> seeds = Seeds();
  StreamLayout big;
  big.gopInterval = 20000;
  seeds.push_back(MakeStream(400000, big));
  big.packetPayload = 60000;
  seeds.push_back(MakeStream(400000, big));
  Rng r{4242};
  for (int i = 0; i < 200; ++i) {
    Bytes input = i < int(seeds.size()) ? seeds[size_t(i)] : Mutate(seeds[size_t(i) % seeds.size()], r);
    EXPECT_EQ(fuzzing::RunPackWalkCase(input.data(), input.size()), "") << "input " << i;
  }
  EXPECT_EQ(fuzzing::RunPackWalkCase(nullptr, 0), "");
}

// What the ASF header reader took from the file of input's bytes at path:
// each block it copied lies in the header the file holds, its counts fit
// there, the frame rate is the one the first sequence header after the
// header codes, and a second reader finds the same. Empty when so, else what
// is wrong.
std::string HeaderReadFault(const Bytes& input, const std::string& path) {
  CAsfHeaderInfo a, b;
  const bool read = a.GetASF_CompressionData(path);
  if (b.GetASF_CompressionData(path) != read) return "a second read answers otherwise";
  const double rate = read ? a.GetMPEG2_Framerate(path) : 0.0;
  if (read && b.GetMPEG2_Framerate(path) != rate) return "a second read finds another frame rate";
  auto facts = [](const CAsfHeaderInfo& h) {
    return std::tie(h.videoStreamCount, h.audioStreamCount, h.videoWidth, h.videoHeight, h.videoEncrypted,
                    h.playDuration, h.headerSize, h.preroll);
  };
  auto blocks = [](const CAsfHeaderInfo& h) {
    return std::vector<Bytes>{{h.headerObject, std::end(h.headerObject)},
                              {h.fileProperties, std::end(h.fileProperties)},
                              {h.streamProperties, std::end(h.streamProperties)},
                              {h.videoFormatData, std::end(h.videoFormatData)},
                              {h.audioFormatData, std::end(h.audioFormatData)}};
  };
  if (facts(a) != facts(b) || blocks(a) != blocks(b)) return "a second read finds other values";
  // The header object is the file's first 30 bytes (as many as it has),
  // its size field held to kMaxHeaderBytes once the object is whole.
  const std::vector<Bytes> got = blocks(a);
  const bool whole = input.size() >= 30 && asf::IsGuid(input.data(), asf::kHeaderGuid);
  const uint64_t declared = whole ? asf::LE64(input.data() + 16) : 0;
  Bytes object(input.begin(), input.begin() + long(std::min<size_t>(input.size(), 30)));
  object.resize(30, 0);
  if (declared > uint64_t(CAsfHeaderInfo::kMaxHeaderBytes))
    asf::WriteLE(object.data() + 16, uint64_t(CAsfHeaderInfo::kMaxHeaderBytes), 8);
  if (got[0] != object) return "a header object not the file's";
  // Every other block was copied from the header the file holds.
  const size_t held = size_t(std::min<uint64_t>(declared, input.size()));
  const auto header = input.begin() + long(std::min<size_t>(held, 30)), headerEnd = input.begin() + long(held);
  for (size_t k = 1; k < got.size(); ++k) {
    if (std::all_of(got[k].begin(), got[k].end(), [](uint8_t v) { return v == 0; })) continue;
    if (std::search(header, headerEnd, got[k].begin(), got[k].end()) == headerEnd)
      return "block " + std::to_string(k) + " is not in the header";
  }
  if (size_t(a.videoStreamCount + a.audioStreamCount) * 78 > held) return "more streams than the header holds";
  if (read &&
      a.headerSize != int64_t(std::min<uint64_t>(asf::LE64(input.data() + 16), CAsfHeaderInfo::kMaxHeaderBytes)))
    return "header size " + std::to_string(a.headerSize);
  if (rate == 0.0) return "";
  static const Bytes kSequence = {0x00, 0x00, 0x01, 0xB3};
  const auto from = input.begin() + long(std::min<uint64_t>(uint64_t(a.headerSize), input.size()));
  const auto seq = std::search(from, input.end(), kSequence.begin(), kSequence.end());
  static const double kRates[9] = {0.0,  24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0,
                                   50.0, 60000.0 / 1001.0, 60.0};
  if (input.end() - seq < 8 || kRates[seq[7] & 0x0F] != rate) return "frame rate " + std::to_string(rate);
  return "";
}

TEST(FuzzReplay, AsfHeaderReaderSurvivesDamagedHeaders) {
  IsolatedHome home;
  // A small header: header object, one stream properties object (video),
  // then an MPEG-2 sequence header in the data.
  Bytes seed = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  auto put = [&](uint64_t v, int n) {
    for (int k = 0; k < n; ++k) seed.push_back(k < 8 ? uint8_t(v >> (8 * k)) : 0);
  };
  put(30 + 129, 8);
  put(1, 4);
  seed.push_back(1);
  seed.push_back(2);
  const uint8_t sp[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                          0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  const uint8_t vid[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                           0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
  seed.insert(seed.end(), sp, sp + 16);
  put(129, 8);
  seed.insert(seed.end(), vid, vid + 16);
  put(0, 16 + 8);
  put(51, 4);
  put(0, 4 + 2 + 4);
  put(720, 4);
  put(480, 4);
  seed.push_back(2);
  put(40, 2);
  put(40, 4);
  put(720, 4);
  put(480, 4);
  put(0x00180001, 4);
  for (char c : std::string("DVR ")) seed.push_back(uint8_t(c));
  put(0, 20);
  Append(seed, {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x18});
  Rng r{777};
  int read = 0;
  for (int i = 0; i < 120; ++i) {
    Bytes input = i == 0 ? seed : Mutate(seed, r);
    TempDir dir;
    fuzzing::RunAsfHeaderCase(input.data(), input.size(), dir.path());
    WriteFile(dir / "h.asf", input);
    EXPECT_EQ(HeaderReadFault(input, dir / "h.asf"), "") << "case " << i;
    CAsfHeaderInfo h;
    read += h.GetASF_CompressionData(dir / "h.asf");
  }
  // The undamaged header and some damaged ones are read whole.
  EXPECT_GT(read, 1);
}

}  // namespace
}  // namespace tess::testing
