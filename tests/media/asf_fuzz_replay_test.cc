// Replays damaged recordings through the ASF copier's fuzz entry point, so
// the normal and sanitizer builds check them on every run.

#include <gtest/gtest.h>

#include "media_core/asf_packet.h"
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

// A copy the copier kept is an ASF file that plays on its own: its header,
// data object and simple index agree with each other and with its size, and
// every packet parses. Empty when so, else what is wrong.
std::string CopyFault(const std::string& path) {
  const AsfFields f = ReadAsfFields(path);
  if (!f.ok) return "no header and data object";
  if (f.fileSize != uint64_t(f.actualSize)) return "file size " + std::to_string(f.fileSize);
  if (f.packetCount != f.dataPackets)
    return "packet counts " + std::to_string(f.packetCount) + " and " + std::to_string(f.dataPackets);
  if (f.packetSize == 0 || f.dataObjectSize != asf::kDataObjectHeaderSize + f.dataPackets * f.packetSize)
    return "data object size " + std::to_string(f.dataObjectSize);
  if (!f.haveIndex || f.headerSize + f.dataObjectSize + 56 + 6 * uint64_t(f.indexEntries) != uint64_t(f.actualSize))
    return "no simple index filling the rest";
  for (uint32_t p : f.indexPackets)
    if (p >= f.dataPackets) return "index entry for packet " + std::to_string(p);
  const Bytes d = ReadFile(path);
  asf::Packet pk;
  for (uint64_t i = 0; i < f.dataPackets; ++i) {
    if (!asf::ParsePacket(d.data() + f.headerSize + asf::kDataObjectHeaderSize + i * f.packetSize, f.packetSize, pk))
      return "packet " + std::to_string(i) + " does not parse";
  }
  return "";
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
      // The whole recording is copied.
      TempDir dir;
      fuzzing::RunAsfCopyCase(seed.data(), seed.size(), dir.path());
      ASSERT_TRUE(PathExists(fuzzing::AsfCopyPath(dir.path(), 0)));
      EXPECT_EQ(CopyFault(fuzzing::AsfCopyPath(dir.path(), 0)), "");
    }
    int kept = 0;
    for (int i = 0; i < 80; ++i) {
      Bytes input = Mutate(seed, l, r);
      TempDir dir, again;
      fuzzing::RunAsfCopyCase(input.data(), input.size(), dir.path());
      fuzzing::RunAsfCopyCase(input.data(), input.size(), again.path());
      // Each copy is refused (no file) or whole, and the same both times.
      for (int range = 0; range < fuzzing::kAsfCopyRanges; ++range) {
        const std::string copy = fuzzing::AsfCopyPath(dir.path(), range);
        const std::string twin = fuzzing::AsfCopyPath(again.path(), range);
        ASSERT_EQ(PathExists(copy), PathExists(twin)) << "case " << i << ", range " << range;
        if (!PathExists(copy)) continue;
        ++kept;
        EXPECT_EQ(CopyFault(copy), "") << "case " << i << ", range " << range;
        EXPECT_TRUE(ReadFile(copy) == ReadFile(twin)) << "case " << i << ", range " << range << " differs";
      }
    }
    // The damage leaves some recordings whole enough to copy.
    EXPECT_GT(kept, 0);
  }
  TempDir dir;
  fuzzing::RunAsfCopyCase(nullptr, 0, dir.path());
}

}  // namespace
}  // namespace tess::testing
