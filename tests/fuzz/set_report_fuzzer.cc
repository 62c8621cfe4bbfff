// libFuzzer target over the terminal program's --info and --verify reports:
// whatever a set's files hold, no control byte but the line break reaches
// the output.
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/segment_decode_entry.h"
#include "tests/support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tess::testing::TempDir dir;
  std::string out;
  tess::fuzzing::RunSetReportCase(data, size, dir.path(), out);
  if (tess::testing::FirstControlByte(out) != std::string::npos) std::abort();
  return 0;
}
