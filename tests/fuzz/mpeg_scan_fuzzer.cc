// libFuzzer target over the MPEG scanners, cut point search, header writer
// and source format detection.
#include <cstdint>

#include "tests/fuzz/mpeg_scan_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::testing::IsolatedHome home;  // the detection log goes here
  tess::testing::TempDir dir;
  tess::fuzzing::RunMpegFileCase(data, size, dir.path());
  return 0;
}
