// SPDX-License-Identifier: MIT
// What the engine measures of the machine to decide whether another worker pays: the process's
// own CPU time and the idle time of the cores it may run on.
#pragma once

#include <chrono>

namespace velmor::engine {

// The CPU time of the whole process so far, every thread's, in seconds.
double ProcessCpuSeconds();

// The idle time so far of the cores this process may run on, in seconds, from the system's own
// count (Linux); negative where there is none.
double IdleCoreSeconds();

// How busy the cores this process may use were, from one look at them to the next.
struct CoreUse {
  double cpu = ProcessCpuSeconds();
  double idle = IdleCoreSeconds();
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// Whether the cores had no room for one more busy thread between before and now: this process
// kept them all busy, or their idle time came to less than half a core's.
bool CoresFull(const CoreUse& before, const CoreUse& now);

}  // namespace velmor::engine
