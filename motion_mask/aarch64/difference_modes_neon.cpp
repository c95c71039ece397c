// SPDX-License-Identifier: MIT
// The differencing modes of difference_modes_simd.h on NEON (motion_modeN_yuy2_c in
// difference_modes.cpp).
#include "motion_mask/difference_modes_simd.h"
#include "simd/aarch64/neon.h"

namespace velmor::motion {

void InitDifferenceModesNeon(MotionKernels& table) {
  DifferenceModes<simd::Neon>::Override(table);
}

}  // namespace velmor::motion
