// SPDX-License-Identifier: MIT
// The majority vote of denoise_simd.h on SSE2 (denoise5x5_yuy2_c in denoise.cpp).
#include "motion_mask/denoise_simd.h"
#include "simd/x86/sse2.h"

namespace velmor::motion {

void InitDenoiseSse2(MotionKernels& table) {
  Denoise<simd::Sse2>::Override(table);
}

}  // namespace velmor::motion
