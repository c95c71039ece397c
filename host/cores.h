// SPDX-License-Identifier: MIT
// The cores this process may run on: those of its CPU affinity where the system has one (a run
// under taskset, or in a container limited to some cores), else all the machine's.
#pragma once

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velmor::host {

inline unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

}  // namespace velmor::host
