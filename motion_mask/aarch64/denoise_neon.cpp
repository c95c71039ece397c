// SPDX-License-Identifier: MIT
// The majority vote of denoise_simd.h on NEON (denoise5x5_yuy2_c in denoise.cpp).
#include "motion_mask/denoise_simd.h"
#include "simd/aarch64/neon.h"

namespace velmor::motion {

void InitDenoiseNeon(MotionKernels& table) {
  Denoise<simd::Neon>::Override(table);
}

}  // namespace velmor::motion
