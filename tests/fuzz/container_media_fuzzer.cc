// libFuzzer target over the container route: sniffing, avcC records, NAL
// framings, and the index, split and clip of MP4 and Matroska sources.
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/container_media_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tess::testing::IsolatedHome home;
  tess::testing::TempDir dir;
  if (!tess::fuzzing::RunContainerMediaCase(data, size, dir.path())) std::abort();
  return 0;
}
