#include "motion_mask/kernels.h"

#include "plugin/avisynth.h"

namespace velmor::motion {

const MotionKernels& ScalarMotionKernels() {
  static const MotionKernels kernels{
      {motion_mode1_yuy2_c, motion_mode2_yuy2_c, motion_mode3_yuy2_c, motion_mode4_yuy2_c,
       motion_mode5_yuy2_c, motion_mode6_yuy2_c},
      denoise5x5_yuy2_c,
      "c"};
  return kernels;
}

#if defined(VELMOR_X86_KERNELS)
const MotionKernels& Sse2MotionKernels() {
  static const MotionKernels kernels{
      {motion_mode1_yuy2_sse2, motion_mode2_yuy2_sse2, motion_mode3_yuy2_sse2,
       motion_mode4_yuy2_sse2, motion_mode5_yuy2_sse2, motion_mode6_yuy2_sse2},
      denoise5x5_yuy2_sse2,
      "sse2"};
  return kernels;
}

#endif

#if defined(VELMOR_AVX2_KERNELS)
const MotionKernels& Avx2MotionKernels() {
  static const MotionKernels kernels{
      {motion_mode1_yuy2_avx2, motion_mode2_yuy2_avx2, motion_mode3_yuy2_avx2,
       motion_mode4_yuy2_avx2, motion_mode5_yuy2_avx2, motion_mode6_yuy2_avx2},
      denoise5x5_yuy2_avx2,
      "avx2"};
  return kernels;
}
#endif

// AVX2 implies SSE2 on every CPU that has it; the host caps the flags (VELMOR_CPU).
const MotionKernels& SelectMotionKernels(long cpuFlags) {
#if defined(VELMOR_X86_KERNELS)
#if defined(VELMOR_AVX2_KERNELS)
  if ((cpuFlags & CPUF_AVX2) != 0) return Avx2MotionKernels();
#endif
  if ((cpuFlags & CPUF_SSE2) != 0) return Sse2MotionKernels();
#else
  (void)cpuFlags;
#endif
  return ScalarMotionKernels();
}

}  // namespace velmor::motion
