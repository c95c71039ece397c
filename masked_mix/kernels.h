// SPDX-License-Identifier: MIT
// MaskedMix's hot loops: one row merged in place, a 32-bit word at a time. Every kernel has a
// scalar version (_c) that reads like the rule; faster variants must give the same bytes.
#pragma once

#include <cstdint>

namespace velmor::mix {

// Merges one row: reads bytes 0 .. rowSize - 1 of overlay and mask, rewrites the base words the
// mask selects. rowSize is a multiple of 4.
using MergeRowFn = void (*)(uint8_t* base, const uint8_t* overlay, const uint8_t* mask,
                            int rowSize);

struct MixKernels {
  MergeRowFn yuy2;
  MergeRowFn rgb32;
  const char* name;  // the CPU level: "c", "sse2", "avx2", "neon"
};

// The table for the given CPU flags (simd/cpu_levels.h, the host's CPUF_* as they are): the highest
// CPU level those flags allow (simd/cpu_levels.h), each of its slots the fastest variant built for
// that level or below.
const MixKernels& SelectMixKernels(long cpuFlags);
const MixKernels& ScalarMixKernels();

// The formats MaskedMix takes, named here once: the table's row for a clip's pixel type
// (VideoInfo::pixel_type), or null for a format it does not take.
MergeRowFn MergeRowFor(const MixKernels& kernels, int pixelType);

// The YUY2 rule for one group: c the base word, d the overlay word, m the mask word (all
// little-endian, Y0 in bits 0-7). Exactly 0x000000FF, 0x00FF0000 and 0x00FF00FF mark.
inline uint32_t MergeYuy2Word(uint32_t c, uint32_t d, uint32_t m) {
  // Both chroma bytes averaged at once, rounded down; no carry crosses a byte.
  const uint32_t chroma =
      ((c >> 1) & 0x7F007F00u) + ((d >> 1) & 0x7F007F00u) + (c & d & 0x01000100u);
  switch (m) {
    case 0x000000FFu:
      return chroma | (c & 0x00FF0000u) | (d & 0x000000FFu);
    case 0x00FF0000u:
      return chroma | (d & 0x00FF0000u) | (c & 0x000000FFu);
    case 0x00FF00FFu:
      return d;
    default:
      return c;
  }
}

void masked_mix_yuy2_c(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize);
void masked_mix_rgb32_c(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize);

#if defined(VELMOR_X86_KERNELS)
// Each instruction set's unit overrides the slots it implements, and only those.
void InitMergeSse2(MixKernels& table);
#endif
#if defined(VELMOR_AVX2_KERNELS)
void InitMergeAvx2(MixKernels& table);
#endif
#if defined(VELMOR_NEON_KERNELS)
void InitMergeNeon(MixKernels& table);
#endif

}  // namespace velmor::mix
