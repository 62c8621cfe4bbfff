// Several faults at once in a set with recovery segments: the damages of
// the parity repairs (header, block, cut short, missing) in two and three
// segments, blocks at the same offset. Each rebuilds bit-exact, recreates
// only the missing files and leaves the others as they were; one fault
// more than the recovery segments is refused with nothing written.
#include <gtest/gtest.h>

#include <sstream>

#include "app/cli/set_report.h"
#include "app/core/worker.h"
#include "container/segment_splitter.h"
#include "job/job_record.h"
#include "tests/container/damage_cases.h"

namespace tess::testing {
namespace {

constexpr int kRows = 3;

// A set made by the splitter with the parity segment and two more.
struct RecoveryPristine {
  TempDir dir;
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> files;  // data segments, then the rows
  int n = 0;
  explicit RecoveryPristine(bool compress) {
    const std::string source = dir / "clip.bin";
    // Compressed sets get half data that shrinks, half that does not.
    data = RandomBytes(compress ? 1400000 : 700000, 5);
    if (compress) {
      const std::vector<uint8_t> shrinks = CompressibleBytes(data.size(), 6);
      for (size_t k = 0; k < data.size(); k += 65536)
        std::copy(shrinks.begin() + long(k), shrinks.begin() + long(std::min(data.size(), k + 32768)),
                  data.begin() + long(k));
    }
    WriteFile(source, data);
    ScriptedFrontEnd ui;
    JobRecord job;
    job.ui = &ui;
    job.CompressSegments.value = compress;
    job.CreateRAIDSegments.value = true;
    job.recoverySegments = kRows;
    {
      CSegmentSplitter s(job);
      s.sourcePath = source;
      ApplyOutcome(job, s.Split(100), ui);
    }
    for (int k = 0; PathExists(SegmentName(source, k)); ++k) files.push_back(ReadFile(SegmentName(source, k)));
    n = static_cast<int>(files.size()) - kRows;
  }
};

// One fault: its kind and segment.
struct Fault {
  char kind;  // h header, n the header's segment count, b block, t cut inside a block, c cut inside the header, m
              // missing
  int seg;
};

// Offset inside the payload of the segment's first block: the same in
// every segment of a CRC-framed set.
size_t InFirstBlock(bool compress) { return 1024 + (compress ? 12 : 4) + 300; }

void Apply(const Fault& f, Copy& c, ScriptedFrontEnd& ui, bool compress) {
  const std::string& name = c.names[size_t(f.seg)];
  switch (f.kind) {
    case 'h': FlipByte(name, f.seg == 0 ? 0x30 : 0x3F0); break;
    case 'n': FlipByte(name, hdr::kSegmentCount + 1); break;
    case 'b': FlipByte(name, InFirstBlock(compress)); break;
    case 't': Truncate(name, InFirstBlock(compress) + 2000); break;
    case 'c': Truncate(name, 500); break;
    case 'm':
      DeleteFile(name);
      ui.segmentErrors.push_back(SegmentChoice::Rebuild);
      break;
  }
}

struct Case {
  const char* name;
  std::vector<Fault> faults;
};

std::vector<Case> Repairable() {
  return {
      {"two headers", {{'h', 1}, {'h', 3}}},
      {"headers of 0000 and a later one", {{'h', 0}, {'h', 2}}},
      // Both headers that carry the set's count and digest at once.
      {"headers of 0000 and 0001", {{'h', 0}, {'h', 1}}},
      {"headers of 0000 and 0001 and a block", {{'h', 0}, {'h', 1}, {'b', 4}}},
      {"0000 and 0001 cut inside the header", {{'c', 0}, {'c', 1}}},
      {"segment counts of 0000 and 0001", {{'n', 0}, {'n', 1}}},
      {"two blocks at the same offset", {{'b', 1}, {'b', 4}}},
      {"two segments cut inside a block", {{'t', 1}, {'t', 2}}},
      {"cut inside the header and a block", {{'c', 2}, {'b', 3}}},
      {"three blocks at the same offset", {{'b', 0}, {'b', 2}, {'b', 5}}},
      {"header, block and cut", {{'h', 1}, {'b', 2}, {'t', 4}}},
      {"three cut short", {{'t', 0}, {'c', 3}, {'t', 5}}},
      {"missing with a damaged header and block", {{'m', 2}, {'h', 1}, {'b', 4}}},
      {"two missing and one cut", {{'m', 1}, {'m', 3}, {'t', 5}}},
      {"segment 0000 missing and a block", {{'m', 0}, {'b', 3}}},
  };
}

class MultiFault : public ::testing::TestWithParam<bool> {};

TEST_P(MultiFault, TwoAndThreeFaultsRebuildExactlyAndInspectionAgrees) {
  const bool compress = GetParam();
  RecoveryPristine p(compress);
  ASSERT_GE(p.n, 6);
  for (const Case& c : Repairable()) {
    SCOPED_TRACE(c.name);
    {
      Copy copy(p.files);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      for (const Fault& f : c.faults) Apply(f, copy, ui, compress);
      std::vector<std::vector<uint8_t>> before;
      for (const std::string& n : copy.names) before.push_back(PathExists(n) ? ReadFile(n) : std::vector<uint8_t>());
      const std::string out = copy.dir / "rebuilt.bin";
      {
        CSegmentRebuilder r(job, out);
        ApplyOutcome(job, r.Rebuild(copy.base), ui);
        EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
      }
      EXPECT_TRUE(ReadFile(out) == p.data);
      for (size_t k = 0; k < copy.names.size(); ++k) {
        const bool recreated = before[k].empty();
        const std::vector<uint8_t> now = ReadFile(copy.names[k]), want = recreated ? p.files[k] : before[k];
        EXPECT_TRUE(now == want) << copy.names[k] << " " << now.size() << " " << want.size() << " first difference "
                                 << std::mismatch(now.begin(), now.end(), want.begin(), want.end()).first - now.begin();
      }
      // Every segment rebuilt through the recovery segments is named.
      const std::string dump = ui.Dump();
      for (const Fault& f : c.faults)
        EXPECT_NE(dump.find(FileNamePart(copy.names[size_t(f.seg)])), std::string::npos) << dump;
    }
    {
      Copy copy(p.files);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      for (const Fault& f : c.faults) Apply(f, copy, ui, compress);
      std::ostringstream report;
      EXPECT_EQ(VerifySet(job, copy.names[0], report), 0) << report.str() << ui.Dump();
      EXPECT_NE(report.str().find("verdict: the set rebuilds exactly"), std::string::npos) << report.str();
    }
  }
}

// Four faults at the same place with three recovery segments.
TEST_P(MultiFault, MoreFaultsThanRowsAreRefusedWithNothingWritten) {
  const bool compress = GetParam();
  RecoveryPristine p(compress);
  for (const std::vector<Fault>& faults : std::vector<std::vector<Fault>>{
           {{'b', 0}, {'b', 1}, {'b', 2}, {'b', 3}},
           {{'m', 1}, {'b', 2}, {'t', 3}, {'b', 4}},
       }) {
    Copy copy(p.files);
    JobRecord job;
    ScriptedFrontEnd ui;
    job.ui = &ui;
    for (const Fault& f : faults) Apply(f, copy, ui, compress);
    const std::vector<std::string> listing = ListDir(copy.dir.path());
    {
      CSegmentRebuilder r(job, copy.dir / "rebuilt.bin");
      ApplyOutcome(job, r.Rebuild(copy.base), ui);
      EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Stopped) << ui.Dump();
    }
    EXPECT_EQ(ListDir(copy.dir.path()), listing) << ui.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, MultiFault, ::testing::Values(false, true));

}  // namespace
}  // namespace tess::testing
