#pragma once
// How many CPUs this process may run on, for sizing helper thread pools.

namespace tess {

// The CPUs in this process's affinity mask (at least 1). A container or
// taskset limit is honoured, unlike hardware_concurrency().
int UsableCpus();

}  // namespace tess
