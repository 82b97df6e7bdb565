/*
 * Counts the cores on the first call and keeps that number, so later affinity changes go unseen.
 */
#include "core/io_thread_count.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace core {

unsigned ioThreadCount() {
  static const unsigned count = [] {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
      return static_cast<unsigned>(CPU_COUNT(&cores));
    }
    // hardware_concurrency() may return 0 when it cannot tell; the count must stay at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return count;
}

}  // namespace core
