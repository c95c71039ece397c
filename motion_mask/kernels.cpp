#include "motion_mask/kernels.h"

namespace velmor::motion {

const MotionKernels& ScalarMotionKernels() {
  static const MotionKernels kernels{
      {motion_mode1_yuy2_c, motion_mode2_yuy2_c, motion_mode3_yuy2_c, motion_mode4_yuy2_c,
       motion_mode5_yuy2_c, motion_mode6_yuy2_c},
      denoise5x5_yuy2_c,
      "c"};
  return kernels;
}

const MotionKernels& SelectMotionKernels(long cpuFlags) {
  (void)cpuFlags;
  return ScalarMotionKernels();
}

}  // namespace velmor::motion
