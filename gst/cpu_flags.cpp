// SPDX-License-Identifier: MIT
#include "gst/cpu_flags.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "simd/cpu_levels.h"

namespace velmor::gst {

long CpuFlags() {
  const long flags = cpu::DetectCpuFlags();
  const char* cap = std::getenv("VELMOR_CPU");
  if (!cap || !*cap || strcasecmp(cap, "native") == 0) return flags;
  const cpu::Level* level = cpu::FindLevel(cap, std::strlen(cap));
  // A value velmor-run refuses leaves the flags as detected: an element has no command line
  // to fail on.
  return level ? flags & level->kept : flags;
}

}  // namespace velmor::gst
