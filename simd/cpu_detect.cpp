// The processor's features, in a unit of its own: the plug-in, which takes its flags from the
// host, links the level list without it.
#include "plugin/avisynth.h"
#include "simd/cpu_levels.h"

namespace velmor::cpu {

long DetectCpuFlags() {
  long flags = 0;
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) flags |= CPUF_SSE2;
  if (__builtin_cpu_supports("ssse3")) flags |= CPUF_SSSE3;
  if (__builtin_cpu_supports("sse4.1")) flags |= CPUF_SSE4_1;
  if (__builtin_cpu_supports("avx2")) flags |= CPUF_AVX2;
#endif
  return flags;
}

}  // namespace velmor::cpu
