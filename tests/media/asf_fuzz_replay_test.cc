// Replays damaged recordings through the ASF copier's fuzz entry point, so
// the normal and sanitizer builds check them on every run.

#include <gtest/gtest.h>

#include "tests/fuzz/asf_copy_entry.h"
#include "tests/media/asf_builder.h"
#include "tests/media/dvrms_fixture.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// Damage aimed where the parsers look: the header objects' sizes and the
// first bytes of packets (parsing information and payload headers).
Bytes Mutate(Bytes d, const AsfLayout& l, Rng& r) {
  const int edits = 1 + int(r.Below(4));
  for (int e = 0; e < edits && !d.empty(); ++e) {
    size_t at;
    const size_t packets = size_t(l.packetCount);
    if (r.Below(3) == 0 || packets == 0) {
      at = r.Below(std::min(d.size(), l.headerSize + 50));
    } else {
      at = l.headerSize + 50 + r.Below(packets) * l.packetSize + r.Below(48);
    }
    if (at >= d.size()) at = r.Below(d.size());
    switch (r.Below(5)) {
      case 0: d[at] ^= uint8_t(1u << r.Below(8)); break;
      case 1: d[at] = r.Below(2) ? 0xFF : 0x00; break;
      case 2:
        for (size_t k = 0; k < 4 && at + k < d.size(); ++k) d[at + k] = uint8_t(r.Next());
        break;
      case 3: d.resize(at); break;
      default: d[r.Below(d.size())] = uint8_t(r.Next()); break;
    }
  }
  return d;
}

TEST(FuzzReplay, AsfCopierSurvivesDamagedRecordings) {
  IsolatedHome home;
  std::vector<Bytes> seeds = {SampleRecording()};
  TempDir made;
  if (HaveFfmpeg() && MakeDvrMsRecording(made / "seed.dvr-ms", 4)) seeds.push_back(ReadFile(made / "seed.dvr-ms"));
  Rng r{4242};
  for (const Bytes& seed : seeds) {
    AsfLayout l;
    ASSERT_TRUE(ParseAsfLayout(seed.data(), seed.size(), int64_t(seed.size()), l));
    {
      TempDir dir;
      fuzzing::RunAsfCopyCase(seed.data(), seed.size(), dir.path());
    }
    for (int i = 0; i < 80; ++i) {
      Bytes input = Mutate(seed, l, r);
      TempDir dir;
      fuzzing::RunAsfCopyCase(input.data(), input.size(), dir.path());
    }
  }
  TempDir dir;
  fuzzing::RunAsfCopyCase(nullptr, 0, dir.path());
}

}  // namespace
}  // namespace tess::testing
