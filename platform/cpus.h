#pragma once
// How many CPUs this process may run on, for sizing helper thread pools.

namespace tess {

// The CPUs in this process's affinity mask (at least 1). A container or
// taskset limit is honoured, unlike hardware_concurrency().
int UsableCpus();

// Threads for a pool that does a job's bulk work (compressing, inflating)
// beside its loop and helpers: one CPU is left to those, except on two
// CPUs, where they mostly wait and a pool of one would leave a CPU idle.
int PoolThreads();

}  // namespace tess
