// SPDX-License-Identifier: MIT
// The merge rules of merge_simd.h on NEON (masked_mix_yuy2_c, masked_mix_rgb32_c in merge.cpp).
#include "masked_mix/merge_simd.h"
#include "simd/aarch64/neon.h"

namespace velmor::mix {

void InitMergeNeon(MixKernels& table) {
  MergeRows<simd::Neon>::Override(table);
}

}  // namespace velmor::mix
