// Replays a generated mutation corpus through the fuzz entry point, so the
// normal and the sanitizer builds exercise damaged input without libFuzzer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/container/set_builder.h"
#include "tests/fuzz/segment_decode_entry.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  struct S {
    bool compress, raid, parity;
    size_t size;
  };
  for (S s : {S{false, false, false, 2500}, S{false, true, true, 2500}, S{true, true, true, 2600},
              S{true, false, false, 2600}, S{false, true, false, 1500}, S{true, true, true, 0}}) {
    TempDir dir;
    auto data = s.compress ? CompressibleBytes(s.size, 3) : RandomBytes(s.size, 3);
    HandSet set = BuildHandSet(dir / "f.bin", data, 2, s.compress, s.raid, s.parity);
    if (set.n > 4) continue;
    seeds.push_back(fuzzing::PackSet(set.files, set.hasParity, false));
  }
  return seeds;
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> in, Rng& rng) {
  int edits = 1 + int(rng.Below(4));
  for (int e = 0; e < edits && !in.empty(); ++e) {
    size_t at = rng.Below(in.size());
    switch (rng.Below(6)) {
      case 0:  // one bit
        in[at] ^= uint8_t(1u << rng.Below(8));
        break;
      case 1:  // a run of 0xFF: huge lengths in frames and headers
        for (size_t k = 0; k < 4 && at + k < in.size(); ++k) in[at + k] = 0xFF;
        break;
      case 2:  // cut
        in.resize(at);
        break;
      case 3:  // bytes inserted
        in.insert(in.begin() + long(at), 1 + rng.Below(16), uint8_t(rng.Next()));
        break;
      case 4:  // bytes removed
        in.erase(in.begin() + long(at), in.begin() + long(std::min(in.size(), at + 1 + rng.Below(16))));
        break;
      default:  // random byte
        in[at] = uint8_t(rng.Next());
        break;
    }
  }
  return in;
}

TEST(FuzzReplay, MutatedSetsNeverCrash) {
  auto seeds = Seeds();
  ASSERT_GE(seeds.size(), 4u);
  Rng rng{12345};
  const char* save = std::getenv("TESS_WRITE_FUZZ_CORPUS");
  int cases = 0;
  for (const auto& seed : seeds) {
    {
      TempDir dir;
      // Unmutated seeds rebuild exactly.
      EXPECT_EQ(fuzzing::RunSegmentDecodeCase(seed.data(), seed.size(), dir.path()), 0);
    }
    for (int k = 0; k < 60; ++k) {
      auto input = Mutate(seed, rng);
      if (save) WriteFile(std::string(save) + "/case" + std::to_string(cases), input);
      TempDir dir;
      fuzzing::RunSegmentDecodeCase(input.data(), input.size(), dir.path());
      ++cases;
    }
  }
  EXPECT_GT(cases, 300);
}

// The terminal program's reports of mutated sets: control bytes planted in
// headers (source path, magic) and in the set's own name come out escaped.
TEST(FuzzReplay, ReportsCarryNoControlBytes) {
  auto seeds = Seeds();
  Rng rng{777};
  const char* save = std::getenv("TESS_WRITE_FUZZ_CORPUS");
  bool escapedSeen = false;
  int cases = 0;
  for (auto seed : seeds) {
    for (int k = 0; k < 50; ++k) {
      auto input = Mutate(seed, rng);
      if (input.empty()) continue;
      // Fix the header CRCs (bit 4) so planted bytes pass the CRC test; name
      // the set with control bytes every other case (bit 5).
      input[0] = uint8_t((input[0] & 0x0F) | 16 | (k % 2 ? 32 : 0));
      // Control bytes over the first header's source path (after the magic).
      for (int e = 0; e < 8 && input.size() > 3 + 0x3C + 16; ++e)
        input[3 + 0x3C + rng.Below(16)] = uint8_t(rng.Below(0x20));
      if (rng.Below(4) == 0 && input.size() > 8) input[3 + rng.Below(5)] = 0x1B;  // in the magic
      if (save) WriteFile(std::string(save) + "/report" + std::to_string(cases), input);
      TempDir dir;
      std::string out;
      fuzzing::RunSetReportCase(input.data(), input.size(), dir.path(), out);
      const size_t at = FirstControlByte(out);
      EXPECT_EQ(at, std::string::npos) << out.substr(at == std::string::npos ? 0 : at, 80);
      escapedSeen |= out.find("\\x1b") != std::string::npos;
      ++cases;
    }
  }
  EXPECT_GT(cases, 200);
  EXPECT_TRUE(escapedSeen);
}

// Inputs the fuzzer found, kept by what they broke.
TEST(FuzzReplay, FoundCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
  };
  const std::vector<Case> cases = {
      // An old-format index header (no CRC) whose segment count is about two
      // billion: the report listed every one of them after the stop.
      {"huge count in an old-format header",
       {0x06, 0x00, 0x08, 'K',  'Z',  'V',  'D',  'o',  'r',  'v',  'a',  'n',  't',  'i',  'c',  0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x02, 0x45, 0x01, 0x42, 0x58, 0xff, 0x5d, 0x75, 0xd1,
        0xaa, 0xc8, 0xbe, 0x83, 0xf7, 0xf1, 0xbe, 0xe7, 0x03, 0x00, 0x00, 0x00, 0x7f, 0xa4, 0x19, 0x75,
        0x5c, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fuzzing::RunSegmentDecodeCase(c.input.data(), c.input.size(), dir.path());
    JobRecord job;
    fuzzing::QuietFrontEnd ui;
    job.ui = &ui;
    std::ostringstream report;
    VerifySet(job, dir / "f.bin.0000.seg", report);
    EXPECT_LT(report.str().size(), 4096u) << report.str().substr(0, 4096);
  }
}

}  // namespace
}  // namespace tess::testing
