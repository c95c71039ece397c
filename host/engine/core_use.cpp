// SPDX-License-Identifier: MIT
#include "host/engine/core_use.h"

#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>

#include <fstream>
#include <sstream>
#endif

#include "host/cores.h"

namespace velmor::engine {
namespace {

// Cores with less than this much idle time between them (in core-seconds a second) have none to
// spare for a worker, whoever keeps them busy: this process or others.
constexpr double kSpareCores = 0.5;

}  // namespace

double ProcessCpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
#else
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
#endif
}

double IdleCoreSeconds() {
#if defined(__linux__)
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return -1;
  std::ifstream stat("/proc/stat");
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!stat || ticks <= 0) return -1;
  unsigned long long idle = 0;
  bool found = false;
  for (std::string line; std::getline(stat, line);) {
    // "cpuN user nice system idle iowait ...": the lines of single cores.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
      continue;
    std::istringstream fields(line.substr(3));
    unsigned cpu = 0;
    unsigned long long user = 0, nice = 0, system = 0, idleTicks = 0, iowait = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idleTicks >> iowait)) continue;
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &usable)) continue;
    idle += idleTicks + iowait;
    found = true;
  }
  return found ? static_cast<double>(idle) / static_cast<double>(ticks) : -1;
#else
  return -1;
#endif
}

bool CoresFull(const CoreUse& before, const CoreUse& now) {
  const double seconds = std::chrono::duration<double>(now.at - before.at).count();
  if (seconds <= 0) return false;
  if (now.cpu - before.cpu >= (host::UsableCores() - kSpareCores) * seconds) return true;
  return before.idle >= 0 && now.idle >= 0 && now.idle - before.idle < kSpareCores * seconds;
}

}  // namespace velmor::engine
