// SPDX-License-Identifier: MIT
// The AVX2 backend of the vector kernels: 32-byte vectors and the primitives of sse2.h. Most
// AVX2 shuffles work within each 128-bit half; the primitives below cross the halves where a
// kernel needs the whole vector in order.
//
// Include it only from a unit built with AVX2's flags. Everything here sits in an anonymous
// namespace, so each unit has its own copy and none can stand in for another at link time.
#pragma once

#include <immintrin.h>

namespace velmor::simd {
namespace {

struct Avx2 {
  using Vec = __m256i;
  static constexpr int kBytes = 32;

#define VELMOR_MM(op) _mm256_##op
#define VELMOR_SI(op) _mm256_##op##_si256
#include "simd/x86/elementwise.h"
#undef VELMOR_SI
#undef VELMOR_MM

  // Unsigned bytes: |a - b|, and a <= b as a byte mask.
  static Vec AbsDiffU8(Vec a, Vec b) {
    return _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
  }
  static Vec AtMostU8(Vec a, Vec b) {
    return _mm256_cmpeq_epi8(_mm256_max_epu8(a, b), b);
  }

  // Each 16-bit lane: its low byte plus its high byte, unsigned.
  static Vec SumBytePairs16(Vec v) {
    return _mm256_maddubs_epi16(v, _mm256_set1_epi8(1));
  }

  // ShiftIn (elementwise.h) for 0 < n < kBytes. alignr shifts within each half, so the halves on
  // either side of the window's middle are first put side by side.
  template <int n>
  static Vec ShiftInside(Vec here, Vec after) {
    const Vec middle = _mm256_permute2x128_si256(here, after, 0x21);
    if constexpr (n < 16) {
      return _mm256_alignr_epi8(middle, here, n);
    } else if constexpr (n == 16) {
      return middle;
    } else {
      return _mm256_alignr_epi8(after, middle, n - 16);
    }
  }

  // where ? ifSet : ifClear, for where's bytes all ones or all zeros (blendv reads their top
  // bits).
  static Vec Select(Vec where, Vec ifSet, Vec ifClear) {
    return _mm256_blendv_epi8(ifClear, ifSet, where);
  }

  // kBytes / 2 signed 16-bit values from p as two vectors of 32-bit values, in order.
  static void WidenS16(const void* p, Vec& low, Vec& high) {
    const __m128i* q = static_cast<const __m128i*>(p);
    low = _mm256_cvtepi16_epi32(_mm_loadu_si128(q));
    high = _mm256_cvtepi16_epi32(_mm_loadu_si128(q + 1));
  }
  // The 32-bit values of low then high, saturated to 16 bits, in order (packs works per half;
  // the quarters are put back).
  static Vec PackS32(Vec low, Vec high) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8);
  }

  // The 16-bit values of low then high, saturated to unsigned bytes, in order (packus works per
  // half; the quarters are put back).
  static Vec PackU16(Vec low, Vec high) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
  }
  // Each byte of v as the low byte of a 16-bit lane (high byte 0): the first kBytes / 2 bytes in
  // low, the rest in high (the quarters are put in the order unpack reads them first).
  static void SpreadBytes16(Vec v, Vec& low, Vec& high) {
    const Vec ordered = _mm256_permute4x64_epi64(v, 0xD8);
    low = _mm256_unpacklo_epi8(ordered, _mm256_setzero_si256());
    high = _mm256_unpackhi_epi8(ordered, _mm256_setzero_si256());
  }

  // Whether any byte of v is non-zero.
  static bool AnyNonZero(Vec v) {
    return _mm256_testz_si256(v, v) == 0;
  }

  // Whether every odd byte of v is 0.
  static bool OddBytesZero(Vec v) {
    return _mm256_testz_si256(v, _mm256_set1_epi16(static_cast<short>(0xFF00))) != 0;
  }
};

}  // namespace
}  // namespace velmor::simd
