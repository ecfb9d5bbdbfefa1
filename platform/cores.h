#pragma once
// How many processors this process may run on, for the sizes of its thread pools.

namespace platform {

/// The processors the process may be scheduled on: its affinity (a container's CPU set,
/// taskset), not every processor the machine has; at least 1. Where the affinity cannot be
/// read, every online processor.
int usableCores();

} // namespace platform
