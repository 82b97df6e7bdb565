#pragma once

namespace core {

// How many I/O threads the relay runs: one per core it may run on. The cores of its CPU
// affinity, not all the machine's, so that a relay confined to some (taskset, a cpuset, systemd's
// CPUAffinity) runs no more threads than it has cores.
unsigned ioThreadCount();

}  // namespace core
