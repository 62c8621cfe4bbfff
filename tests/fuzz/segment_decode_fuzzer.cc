// libFuzzer target over segment header, frame and block decoding.
#include <cstdint>

#include "tests/fuzz/segment_decode_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tess::testing::TempDir dir;
  tess::fuzzing::RunSegmentDecodeCase(data, size, dir.path());
  return 0;
}
