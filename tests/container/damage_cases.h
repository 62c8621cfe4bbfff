#pragma once
// The damage a set can take, shared by the engine and terminal tests:
// pristine sets, private copies, and the table of damages.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/raid_recovery.h"
#include "container/segment_rebuilder.h"
#include "job/frontend.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "tests/container/set_builder.h"
#include "tests/support/scripted_frontend.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct Layout {
  bool compress;
  uint32_t kb;
};

// A test name for a layout: plain_200, comp_1500.
inline std::string LayoutName(const ::testing::TestParamInfo<Layout>& i) {
  return std::string(i.param.compress ? "comp_" : "plain_") + std::to_string(i.param.kb);
}

struct Pristine {
  TempDir dir;
  std::vector<uint8_t> data;
  HandSet set;
  explicit Pristine(Layout l, size_t size = 0) {
    // Compressed sets get data that shrinks, so real zlib blocks appear.
    if (size == 0) size = l.kb < 1024 ? 900000 : 5000000;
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
  explicit Copy(const Pristine& p) : Copy(p.set.files) {}
  // The files given, as segments 0000, 0001, ... of clip.bin.
  explicit Copy(const std::vector<std::vector<uint8_t>>& files) {
    base = dir / "clip.bin";
    for (size_t k = 0; k < files.size(); ++k) {
      names.push_back(SegmentName(base, int64_t(k)));
      WriteFile(names.back(), files[k]);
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
inline size_t InsideABlock(const HandSet& set, int seg, bool compress) {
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

inline const char* FindingWord(RebuildObserver::Finding f) {
  switch (f) {
    case RebuildObserver::Finding::Missing: return "missing, repairable";
    case RebuildObserver::Finding::DamagedHeader: return "damaged header, repairable";
    case RebuildObserver::Finding::DamagedBlock: return "damaged block at offset";
    case RebuildObserver::Finding::Truncated: return "truncated at offset";
    default: return "";
  }
}

inline std::vector<Damage> DamageTable() {
  using F = RebuildObserver::Finding;
  auto missing = [](int which) {
    return [which](Copy& c, const Pristine& p, ScriptedFrontEnd& ui, bool) {
      int seg = which >= 0 ? which : p.set.n - 1;
      DeleteFile(c.names[seg]);
      ui.segmentErrors.push_back(SegmentChoice::Rebuild);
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

}  // namespace tess::testing
