// SPDX-License-Identifier: MIT
// The differencing modes of difference_modes_simd.h on AVX2 (motion_modeN_yuy2_c in
// difference_modes.cpp).
#include "motion_mask/difference_modes_simd.h"
#include "simd/x86/avx2.h"

namespace velmor::motion {

void InitDifferenceModesAvx2(MotionKernels& table) {
  DifferenceModes<simd::Avx2>::Override(table);
}

}  // namespace velmor::motion
