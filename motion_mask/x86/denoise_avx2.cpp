// SPDX-License-Identifier: MIT
// The majority vote of denoise_simd.h on AVX2 (denoise5x5_yuy2_c in denoise.cpp).
#include "motion_mask/denoise_simd.h"
#include "simd/x86/avx2.h"

namespace velmor::motion {

void InitDenoiseAvx2(MotionKernels& table) {
  Denoise<simd::Avx2>::Override(table);
}

}  // namespace velmor::motion
