// The processors this process may run on. The thread library's count is every processor online,
// which a process held to a few of them (taskset, a container's CPU set) would oversubscribe:
// its threads then take turns on the same cores, each switch a cost and no read the sooner.

#include "platform/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

int platform::usableCores()
{
    // A mask as large as the system's own; the fixed-size set holds 1024 processors.
    cpu_set_t *set = CPU_ALLOC(4096);
    const size_t size = CPU_ALLOC_SIZE(4096);
    int cores = 0;
    if (set && ::sched_getaffinity(0, size, set) == 0)
        cores = CPU_COUNT_S(size, set);
    if (set)
        CPU_FREE(set);
    if (cores <= 0)
        cores = int(std::thread::hardware_concurrency());
    return std::max(cores, 1);
}
