// SPDX-License-Identifier: MIT
// The differencing modes of difference_modes_simd.h on SSE2 (motion_modeN_yuy2_c in
// difference_modes.cpp).
#include "motion_mask/difference_modes_simd.h"
#include "simd/x86/sse2.h"

namespace velmor::motion {

void InitDifferenceModesSse2(MotionKernels& table) {
  DifferenceModes<simd::Sse2>::Override(table);
}

}  // namespace velmor::motion
