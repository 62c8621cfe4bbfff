// libFuzzer target over the media analysis and the smart cut of AVI files.
#include <cstdint>

#include "tests/fuzz/avi_media_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::testing::IsolatedHome home;
  tess::testing::TempDir dir;
  tess::fuzzing::RunAviMediaCase(data, size, dir.path());
  return 0;
}
