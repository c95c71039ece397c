// SPDX-License-Identifier: MIT
// The machine's load, which the suites print beside their verdicts.
#pragma once

#include <cstdio>

namespace velmor::bench {

// The 1-minute load average from /proc/loadavg; -1 where it cannot be read.
inline double OneMinuteLoad() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return -1;
  double load = -1;
  if (std::fscanf(f, "%lf", &load) != 1) load = -1;
  std::fclose(f);
  return load;
}

}  // namespace velmor::bench
