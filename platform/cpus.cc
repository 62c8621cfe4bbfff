/*
 * Sizes helper pools from the scheduler's affinity mask: eight usable CPUs give seven threads, two
 * give two.
 */
#include "platform/cpus.h"

#include <sched.h>

namespace tess {

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

int PoolThreads() {
  const int cpus = UsableCpus();
  return cpus > 2 ? cpus - 1 : cpus;
}

}  // namespace tess
