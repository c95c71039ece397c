#include "gst/cpu_flags.h"

#include <strings.h>

#include <cstdlib>

#include "plugin/avisynth.h"

namespace velmor::gst {
namespace {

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

}  // namespace

long CpuFlags() {
  const long flags = DetectCpuFlags();
  const char* cap = std::getenv("VELMOR_CPU");
  if (!cap) return flags;
  if (strcasecmp(cap, "c") == 0) return 0;
  if (strcasecmp(cap, "sse2") == 0) return flags & CPUF_SSE2;
  return flags;  // avx2, native, or a value velmor-run would ignore too
}

}  // namespace velmor::gst
