#include "masked_mix/kernels.h"

namespace velmor::mix {

const MixKernels& ScalarMixKernels() {
  static const MixKernels kernels{masked_mix_yuy2_c, masked_mix_rgb32_c, "c"};
  return kernels;
}

const MixKernels& SelectMixKernels(long cpuFlags) {
  (void)cpuFlags;
  return ScalarMixKernels();
}

}  // namespace velmor::mix
