// Parity repairs: every kind of damage a set can take, in CRC-framed and
// compressed sets with segments below and above 1 MiB. Each case rebuilds
// bit-exact, leaves the segments as they were (except a recreated missing
// file, identical to the lost one) and set inspection agrees with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "app/core/job_record.h"
#include "container/segment_rebuilder.h"
#include "container/set_inspector.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"

namespace tess::testing {
namespace {

struct Layout {
  bool compress;
  uint32_t kb;
};

struct Pristine {
  TempDir dir;
  std::vector<uint8_t> data;
  HandSet set;
  Pristine(Layout l) {
    // Compressed sets get data that shrinks, so real zlib blocks appear.
    size_t size = l.kb < 1024 ? 900000 : 5000000;
    if (l.compress) {
      // Half of it shrinks, half does not: both kinds of compressed block.
      auto a = CompressibleBytes(size * 6 / 5, 21), b = RandomBytes(size * 6 / 5, 22);
      for (size_t k = 0; k < a.size(); k += 65536) {
        data.insert(data.end(), a.begin() + k, a.begin() + std::min(a.size(), k + 65536));
        data.insert(data.end(), b.begin() + k, b.begin() + std::min(b.size(), k + 65536));
      }
    } else {
      data = RandomBytes(size, 21);
    }
    set = BuildHandSet(dir / "clip.bin", data, l.kb, l.compress, true);
  }
};

// A copy of the pristine set in its own directory.
struct Copy {
  TempDir dir;
  std::string base;
  std::vector<std::string> names;
  explicit Copy(const Pristine& p) {
    base = dir / "clip.bin";
    for (size_t k = 0; k < p.set.files.size(); ++k) {
      names.push_back(SegmentName(base, int64_t(k)));
      WriteFile(names.back(), p.set.files[k]);
    }
  }
  std::map<std::string, std::vector<uint8_t>> Snapshot() const {
    std::map<std::string, std::vector<uint8_t>> m;
    for (const auto& e : ListDir(dir.path())) m[e] = ReadFile(dir / e);
    return m;
  }
};

// Offset of a byte inside the payload of the segment's last block but one
// (or its only block).
size_t InsideABlock(const HandSet& set, int seg, bool compress) {
  const auto& f = set.files[seg];
  size_t v = compress ? 12 : 4;
  size_t pos = 1024, blockStart = 1024;
  while (pos < f.size()) {
    blockStart = pos;
    size_t len;
    if (compress) {
      CompressedFrame fr = CompressedFrame::Load(f.data() + pos);
      len = fr.storedLength < fr.rawLength ? fr.storedLength : fr.rawLength;
    } else {
      len = std::min<size_t>(1048576, f.size() - pos - 4);
    }
    if (pos + v + len >= f.size()) break;
    pos += v + len;
  }
  return blockStart + v + 77;
}

struct Damage {
  const char* name;
  RebuildObserver::Finding expect;
  // Damages the copy; may script the front end. Returns the recreated
  // segment's number, or -1.
  std::function<int(Copy&, const Pristine&, ScriptedFrontEnd&, bool compress)> apply;
  bool moved = false;
  const char* word = nullptr;  // the report's words, when not those of expect
};

const char* FindingWord(RebuildObserver::Finding f) {
  switch (f) {
    case RebuildObserver::Finding::Missing:
      return "missing, repairable";
    case RebuildObserver::Finding::DamagedHeader:
      return "damaged header, repairable";
    case RebuildObserver::Finding::DamagedBlock:
      return "damaged block at offset";
    case RebuildObserver::Finding::Truncated:
      return "truncated at offset";
    default:
      return "";
  }
}

std::vector<Damage> DamageTable() {
  using F = RebuildObserver::Finding;
  auto missing = [](int which) {
    return [which](Copy& c, const Pristine& p, ScriptedFrontEnd& ui, bool) {
      int seg = which >= 0 ? which : p.set.n - 1;
      DeleteFile(c.names[seg]);
      ui.segmentErrors.push_back(SEGERR_REBUILD);
      return seg;
    };
  };
  return {
      {"segment 0000 missing", F::Missing, missing(0)},
      {"middle segment missing", F::Missing, missing(1)},
      {"last segment missing", F::Missing, missing(-1)},
      {"parity missing, not needed", F::Missing,
       [](Copy& c, const Pristine& p, ScriptedFrontEnd&, bool) {
         DeleteFile(c.names[p.set.n]);
         return -1;
       },
       false, "parity segment, missing (not needed)"},
      {"flipped byte in a data block", F::DamagedBlock,
       [](Copy& c, const Pristine& p, ScriptedFrontEnd&, bool compress) {
         FlipByte(c.names[1], InsideABlock(p.set, 1, compress));
         return -1;
       }},
      {"flipped byte in 0000's header", F::DamagedHeader,
       [](Copy& c, const Pristine&, ScriptedFrontEnd&, bool) {
         FlipByte(c.names[0], 0x30);
         return -1;
       }},
      {"flipped byte in a later header", F::DamagedHeader,
       [](Copy& c, const Pristine&, ScriptedFrontEnd&, bool) {
         FlipByte(c.names[2], 0x3F0);
         return -1;
       }},
      {"segment cut inside a block", F::Truncated,
       [](Copy& c, const Pristine& p, ScriptedFrontEnd&, bool compress) {
         Truncate(c.names[1], InsideABlock(p.set, 1, compress) + 5000);
         return -1;
       }},
      {"segment cut inside its header", F::Truncated,
       [](Copy& c, const Pristine&, ScriptedFrontEnd&, bool) {
         Truncate(c.names[1], 500);
         return -1;
       }},
      {"segments moved to another directory", F::DamagedBlock,
       [](Copy& c, const Pristine& p, ScriptedFrontEnd& ui, bool compress) {
         FlipByte(c.names[1], InsideABlock(p.set, 1, compress));
         // The whole set sits in a second directory; the first loses
         // segment 0000 once it has been read (a disk taken out).
         auto other = std::make_shared<Copy>(p);
         std::string gone = c.names[0];
         std::string watch = c.names[1];
         ui.onProgress = [other, gone, watch](const ProgressState& s) {
           if (s.statusLine == watch) DeleteFile(gone);
         };
         ui.answers.push_back(Answer::Yes);
         ui.folders.push_back(other->dir.path());
         return -1;
       },
       true},
  };
}

class RecoveryTable : public ::testing::TestWithParam<Layout> {};

TEST_P(RecoveryTable, EveryDamageRebuildsExactlyAndInspectionAgrees) {
  const Layout layout = GetParam();
  Pristine pristine(layout);
  ASSERT_GE(pristine.set.n, 4);
  for (const Damage& d : DamageTable()) {
    SCOPED_TRACE(d.name);
    // The rebuild.
    {
      Copy copy(pristine);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      int recreated = d.apply(copy, pristine, ui, layout.compress);
      auto before = copy.Snapshot();
      std::string out = copy.dir / "rebuilt.bin";
      {
        CSegmentRebuilder r(job, out);
        r.Rebuild(copy.base);
        EXPECT_EQ(r.outcome(), CSegmentRebuilder::Outcome::Completed) << ui.Dump();
      }
      ui.onProgress = nullptr;
      EXPECT_TRUE(ReadFile(out) == pristine.data);
      auto after = copy.Snapshot();
      after.erase("rebuilt.bin");
      if (recreated >= 0) {
        std::string name = FileNamePart(copy.names[recreated]);
        ASSERT_TRUE(after.count(name));
        EXPECT_TRUE(after[name] == pristine.set.files[recreated]);
        before[name] = after[name];
      }
      if (d.moved) before.erase(FileNamePart(copy.names[0]));
      EXPECT_TRUE(before == after) << "segments changed on disk";
      auto shown = ui.shown();
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().kind, "RebuildComplete");
    }
    // The inspection of the same damage: the same verdict, nothing written.
    {
      Copy copy(pristine);
      JobRecord job;
      ScriptedFrontEnd ui;
      job.ui = &ui;
      d.apply(copy, pristine, ui, layout.compress);
      auto before = copy.Snapshot();
      std::ostringstream report;
      EXPECT_EQ(VerifySet(job, copy.names[0], report), 0) << report.str() << ui.Dump();
      ui.onProgress = nullptr;
      auto after = copy.Snapshot();
      if (d.moved) before.erase(FileNamePart(copy.names[0]));
      EXPECT_TRUE(before == after) << "inspection changed files";
      EXPECT_NE(report.str().find(d.word ? d.word : FindingWord(d.expect)), std::string::npos) << report.str();
      EXPECT_NE(report.str().find("verdict: the set rebuilds exactly"), std::string::npos) << report.str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, RecoveryTable,
                         ::testing::Values(Layout{false, 200}, Layout{false, 1500}, Layout{true, 200},
                                           Layout{true, 1500}));

}  // namespace
}  // namespace tess::testing
