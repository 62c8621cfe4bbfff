#pragma once
// Files of random bytes in a temporary folder, kept in memory too and open
// for reading: the segments or sources of the pool tests.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/test_util.h"

namespace tess::testing {

struct RandomFiles {
  TempDir dir;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<File> files;
  // File s holds lengths[s] bytes drawn from seed + s.
  RandomFiles(const std::vector<size_t>& lengths, uint32_t seed, AccessHint hint = AccessHint::Sequential) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      bytes.push_back(RandomBytes(lengths[s], static_cast<uint32_t>(seed + s)));
      WriteFile(Name(s), bytes.back());
      files.push_back(File::OpenRead(Name(s), hint));
    }
  }
  std::string Name(size_t s) const { return dir / ("s" + std::to_string(s)); }
  std::vector<const File*> Pointers() const {
    std::vector<const File*> p;
    for (const File& f : files) p.push_back(&f);
    return p;
  }
};

}  // namespace tess::testing
