// SPDX-License-Identifier: MIT
// The two merge rules over a vector backend V (simd/x86/sse2.h, avx2.h, simd/aarch64/neon.h); each
// row gives exactly the bytes of its scalar function in merge.cpp:
//   YUY2, per 32-bit group: mask 0x000000FF takes the left luma from the overlay, 0x00FF0000 the
//   right luma, both with chroma floor((base + overlay) / 2); 0x00FF00FF takes the whole overlay
//   group; any other word keeps the base group;
//   RGB32: a non-zero mask word takes the overlay pixel.
// kBytes / 4 words at a time; a word the rule keeps is stored back unchanged, which gives the
// same bytes. Unaligned loads and stores only, nothing outside bytes 0 .. rowSize - 1; the row's
// last words in scalar.
#pragma once

#include "masked_mix/kernels.h"

namespace velmor::mix {
namespace {

template <typename V>
struct MergeRows {
  using Vec = typename V::Vec;

  // A recognised mask word is itself the byte selector of its lumas (FF where the overlay's luma
  // goes); its chroma bytes come from the overlay for both pixels, else are the rounded-down mean
  // avg(c, d) - ((c ^ d) & 1).
  static Vec MergeYuy2(Vec c, Vec d, Vec m) {
    const Vec isBoth = V::CmpEq32(m, V::Set32(0x00FF00FF));
    const Vec recognised = V::Or(
        V::Or(V::CmpEq32(m, V::Set32(0x000000FF)), V::CmpEq32(m, V::Set32(0x00FF0000))), isBoth);
    const Vec mean = V::Sub8(V::AvgU8(c, d), V::And(V::Xor(c, d), V::Set8(1)));
    const Vec chroma = V::Select(isBoth, d, mean);
    // Only a recognised word's selector is used, and its bytes are all 00 or FF.
    const Vec luma = V::Select(m, d, c);
    const Vec merged = V::Select(V::Set32(0x00FF00FF), luma, chroma);
    return V::Select(recognised, merged, c);
  }

  static void Yuy2(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize) {
    int x = 0;
    for (; x + V::kBytes <= rowSize; x += V::kBytes) {
      V::Store(base + x, MergeYuy2(V::Load(base + x), V::Load(overlay + x), V::Load(mask + x)));
    }
    masked_mix_yuy2_c(base + x, overlay + x, mask + x, rowSize - x);
  }

  static void Rgb32(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize) {
    int x = 0;
    for (; x + V::kBytes <= rowSize; x += V::kBytes) {
      const Vec keep = V::CmpEq32(V::Load(mask + x), V::Zero());
      V::Store(base + x, V::Select(keep, V::Load(base + x), V::Load(overlay + x)));
    }
    masked_mix_rgb32_c(base + x, overlay + x, mask + x, rowSize - x);
  }

  static void Override(MixKernels& table) {
    table.yuy2 = Yuy2;
    table.rgb32 = Rgb32;
  }
};

}  // namespace
}  // namespace velmor::mix
