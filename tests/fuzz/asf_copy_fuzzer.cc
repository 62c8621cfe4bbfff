// libFuzzer target over the ASF header walk, the packet parser and the
// range copier.
#include <cstdint>

#include "tests/fuzz/asf_copy_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::testing::IsolatedHome home;
  tess::testing::TempDir dir;
  tess::fuzzing::RunAsfCopyCase(data, size, dir.path());
  return 0;
}
