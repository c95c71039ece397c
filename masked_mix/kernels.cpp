#include "masked_mix/kernels.h"

#include "plugin/avisynth.h"

namespace velmor::mix {

const MixKernels& ScalarMixKernels() {
  static const MixKernels kernels{masked_mix_yuy2_c, masked_mix_rgb32_c, "c"};
  return kernels;
}

#if defined(VELMOR_X86_KERNELS)
const MixKernels& Sse2MixKernels() {
  static const MixKernels kernels{masked_mix_yuy2_sse2, masked_mix_rgb32_sse2, "sse2"};
  return kernels;
}

#endif

#if defined(VELMOR_AVX2_KERNELS)
const MixKernels& Avx2MixKernels() {
  static const MixKernels kernels{masked_mix_yuy2_avx2, masked_mix_rgb32_avx2, "avx2"};
  return kernels;
}
#endif

const MixKernels& SelectMixKernels(long cpuFlags) {
#if defined(VELMOR_X86_KERNELS)
#if defined(VELMOR_AVX2_KERNELS)
  if ((cpuFlags & CPUF_AVX2) != 0) return Avx2MixKernels();
#endif
  if ((cpuFlags & CPUF_SSE2) != 0) return Sse2MixKernels();
#else
  (void)cpuFlags;
#endif
  return ScalarMixKernels();
}

}  // namespace velmor::mix
