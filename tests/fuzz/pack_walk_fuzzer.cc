// libFuzzer target over the MPEG-1 program stream pack walker: a walk that
// names an offset outside its bytes, or that depends on how the bytes were
// read, stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/pack_walk_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string why = tess::fuzzing::RunPackWalkCase(data, size);
  if (!why.empty()) {
    std::fprintf(stderr, "pack walk: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
