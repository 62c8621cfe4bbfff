// The default compressed split must keep writing the very bytes it always
// has (another copy of the program splits the same source alike). The
// digests below were taken from the split before its compression was
// spread over helper threads; every path must still give them.
#include <gtest/gtest.h>

#include "container/segment_format.h"
#include "container/segment_naming.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

// What a set holds apart from the source path in its headers: each data
// segment's length and the bytes after its header.
std::string SetDigest(const JobRecord& job, const std::string& source) {
  Md5 md5;
  for (int n = 0; PathExists(BuildSegmentFileName(job, source, n)); ++n) {
    auto b = ReadFile(BuildSegmentFileName(job, source, n));
    const std::string len = std::to_string(b.size()) + ";";
    md5.Update(len.data(), len.size());
    if (b.size() > 1024) md5.Update(b.data() + 1024, b.size() - 1024);
  }
  uint8_t d[16];
  md5.Peek(d);
  return Md5::Hex(d);
}

std::vector<uint8_t> Mixed(size_t n, uint32_t seed) {
  // Stretches that shrink and stretches that do not, of uneven lengths.
  auto a = CompressibleBytes(n, seed), b = RandomBytes(n, seed + 1);
  std::vector<uint8_t> out;
  for (size_t k = 0, step = 200000; out.size() < n; k += step, step = step * 7 % 900001 + 50000) {
    const auto& from = (k / step) % 2 ? b : a;
    for (size_t j = k; j < k + step && out.size() < n && j < n; ++j) out.push_back(from[j]);
  }
  return out;
}

TEST(CompressedSplitBytes, SameAsBeforeOnFixedInputs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t kb;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"compressible, 1 MiB segments", CompressibleBytes(7000000, 3), 1024, "675ba6bdc78e01d2200e9745d0779615"},
      {"compressible, 1000 KB segments", CompressibleBytes(5000000, 4), 1000, "c8521e49ad3196b81d086985295f9ad6"},
      {"compressible, 2 MiB segments", CompressibleBytes(9000000, 5), 2048, "ceaf9aed93437bd921395a6e4d2e5474"},
      {"compressible, 300 KB segments", CompressibleBytes(2000000, 6), 300, "4163c7d1236a1471b06b99ff724de3ca"},
      {"mixed, 1500 KB segments", Mixed(9000000, 7), 1500, "452893640ff9d5b5ef5bb1559f336e41"},
      {"random, 1 MiB segments", RandomBytes(4000000, 8), 1024, "7ce4cc9aa6f9b486a1014173481850d6"},
      // Reads planned across segment ends while blocks do not shrink, and
      // dropped when one does.
      {"random, 2 MiB segments", RandomBytes(7000000, 9), 2048, "3c09c2af2fcf203f4e93f8705e88befe"},
      {"mixed, 1 MiB segments", Mixed(6000000, 10), 1024, "97a09cd71232814bbc25ab6a3737c65a"},
  };
  for (const Case& c : cases) {
    for (bool threaded : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (threaded ? ", threaded" : ", inline"));
      TempDir dir;
      ScriptedFrontEnd ui;
      JobRecord job;
      job.ui = &ui;
      job.CompressSegments.value = 1;
      const std::string source = dir / "data.bin";
      WriteFile(source, c.data);
      {
        CSegmentSplitter s(job);
        s.sourcePath = source;
        s.tuning.threaded = threaded;
        s.tuning.copyRange = false;
        s.Split(c.kb);
      }
      EXPECT_TRUE(ui.messages().empty()) << ui.Dump();
      EXPECT_EQ(SetDigest(job, source), c.digest);
    }
  }
}

}  // namespace
}  // namespace tess::testing
