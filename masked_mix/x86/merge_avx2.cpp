// SPDX-License-Identifier: MIT
// The merge rules of merge_simd.h on AVX2 (masked_mix_yuy2_c, masked_mix_rgb32_c in merge.cpp).
#include "masked_mix/merge_simd.h"
#include "simd/x86/avx2.h"

namespace velmor::mix {

void InitMergeAvx2(MixKernels& table) {
  MergeRows<simd::Avx2>::Override(table);
}

}  // namespace velmor::mix
