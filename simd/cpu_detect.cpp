// SPDX-License-Identifier: MIT
// The processor's features, in a unit of its own: the plug-in, which takes its flags from the
// host, links the level list without it.
#include "simd/cpu_levels.h"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace velmor::cpu {

long DetectCpuFlags() {
  long flags = 0;
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) flags |= kFlagSse2;
  if (__builtin_cpu_supports("ssse3")) flags |= kFlagSsse3;
  if (__builtin_cpu_supports("sse4.1")) flags |= kFlagSse41;
  if (__builtin_cpu_supports("avx2")) flags |= kFlagAvx2;
#elif defined(__aarch64__) && defined(__linux__)
  if ((getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0) flags |= kFlagNeon;
#elif defined(__aarch64__)
  flags |= kFlagNeon;  // Advanced SIMD comes with every AArch64 system this builds for
#endif
  return flags;
}

}  // namespace velmor::cpu
