// SPDX-License-Identifier: MIT
// The processor's features, in a unit of its own: the plug-in, which takes its flags from the
// host, links the level list without it.
#include "plugin/avisynth.h"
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
  if (__builtin_cpu_supports("sse2")) flags |= CPUF_SSE2;
  if (__builtin_cpu_supports("ssse3")) flags |= CPUF_SSSE3;
  if (__builtin_cpu_supports("sse4.1")) flags |= CPUF_SSE4_1;
  if (__builtin_cpu_supports("avx2")) flags |= CPUF_AVX2;
#elif defined(__aarch64__) && defined(__linux__)
  if ((getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0) flags |= CPUF_NEON;
#elif defined(__aarch64__)
  flags |= CPUF_NEON;  // Advanced SIMD comes with every AArch64 system this builds for
#endif
  return flags;
}

}  // namespace velmor::cpu
