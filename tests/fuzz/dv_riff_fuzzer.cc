// libFuzzer target over the DV-AVI readers and the DV segment render.
#include <cstdint>

#include "tests/fuzz/dv_riff_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::testing::IsolatedHome home;
  tess::testing::TempDir dir;
  tess::fuzzing::RunDvFileCase(data, size, dir.path(), true);
  return 0;
}
