// libFuzzer target over the ASF header reader and the MPEG-2 frame rate search.
#include <cstdint>

#include "tests/fuzz/mpeg_scan_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::testing::IsolatedHome home;
  tess::testing::TempDir dir;
  tess::fuzzing::RunAsfHeaderCase(data, size, dir.path());
  return 0;
}
