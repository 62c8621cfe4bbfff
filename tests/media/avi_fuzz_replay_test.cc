// Replays damaged AVI files through the media fuzz entry point, so the
// normal and sanitizer builds check the analysis and the packet path on
// every run.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fuzz/avi_media_entry.h"
#include "tests/media/avi_fixtures.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Damage typical of broken AVI files: flipped bits, chunk ids and start
// codes in odd places, lengths made huge, truncation.
Bytes Mutate(Bytes d, Rng& r) {
  static const char* const tokens[] = {"movi", "idx1", "strh", "strf", "00dc", "01wb", "LIST", "RIFF", "AVIX"};
  const int edits = 1 + int(r.Below(6));
  for (int e = 0; e < edits && !d.empty(); ++e) {
    const size_t at = r.Below(d.size());
    switch (r.Below(6)) {
      case 0: d[at] ^= uint8_t(1u << r.Below(8)); break;
      case 1: {
        const char* t = tokens[r.Below(sizeof tokens / sizeof *tokens)];
        d.insert(d.begin() + long(at), t, t + 4);
        break;
      }
      case 2: {
        static const uint8_t codes[] = {0xB0, 0xB6, 0x20, 0x67, 0x65, 0x68};
        const Bytes sc = {0x00, 0x00, 0x01, codes[r.Below(sizeof codes)]};
        d.insert(d.begin() + long(at), sc.begin(), sc.end());
        break;
      }
      case 3:
        for (size_t i = at; i < d.size() && i < at + 4; ++i) d[i] = 0xFF;
        break;
      case 4: d.resize(at); break;
      default: d.erase(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + r.Below(256)))); break;
    }
  }
  return d;
}

// Damage inside the decoder headers and picture headers themselves: a few
// bytes after each start code of the kind, so that a parser meets a stream
// whose SPS, VOL or picture types change on the way.
Bytes DamageHeaders(Bytes d, uint8_t code, Rng& r) {
  for (size_t i = 0; i + 8 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != code) continue;
    if (r.Below(3) == 0) d[i + 4 + r.Below(4)] ^= uint8_t(1u << r.Below(8));
  }
  return d;
}

TEST(MediaFuzzReplay, DamagedAviFilesEndCleanly) {
  if (!HaveFfmpeg()) GTEST_SKIP();
  TempDir dir;
  IsolatedHome home;
  std::vector<Bytes> seeds;
  for (const char* name : {"dx50", "h264", "div3", "mjpg"}) {
    for (const AviFixture& f : AviFixtures()) {
      if (std::string(f.name) != name) continue;
      const std::string p = dir / (std::string(name) + ".avi");
      ASSERT_TRUE(MakeAviFixture(f, p, 1.5));
      seeds.push_back(ReadFile(p));
    }
  }
  const char* corpus = std::getenv("TESS_WRITE_FUZZ_CORPUS");
  Rng r{0x5eed1u};
  int cases = 0;
  for (const Bytes& seed : seeds) {
    for (int i = 0; i < 30; ++i) {
      const Bytes d = Mutate(seed, r);
      if (corpus) WriteFile(std::string(corpus) + "/avi_" + std::to_string(cases), d);
      TempDir work;
      fuzzing::RunAviMediaCase(d.data(), d.size(), work.path());
      ++cases;
    }
  }
  for (const Bytes& seed : seeds)
    for (uint8_t code : {uint8_t(0x67), uint8_t(0x68), uint8_t(0x20), uint8_t(0xB6)})
      for (int i = 0; i < 3; ++i) {
        const Bytes d = DamageHeaders(seed, code, r);
        TempDir work;
        fuzzing::RunAviMediaCase(d.data(), d.size(), work.path());
        ++cases;
      }
  EXPECT_EQ(cases, 120 + 48);
}

// Inputs the fuzzer found, kept so every build replays them.
TEST(MediaFuzzReplay, FoundInputsEndCleanly) {
  const std::vector<Bytes> found = {
      // An SPS whose Exp-Golomb fields reach 2^32 - 1 (frame number and
      // scaling list sizes overflowed an int).
      {0x01, 0x00, 0x00, 0x01, 0x27, 0x53, 0x01, 0xfe, 0x03, 0xff, 0x00, 0x00,
       0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff},
  };
  IsolatedHome home;
  for (const Bytes& d : found) {
    TempDir work;
    fuzzing::RunAviMediaCase(d.data(), d.size(), work.path());
  }
}

}  // namespace
}  // namespace tess::testing
