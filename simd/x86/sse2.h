// SPDX-License-Identifier: MIT
// The SSE2 backend of the vector kernels: 16-byte vectors and the handful of primitives the
// ISA-neutral kernel sources are written over (avx2.h has the same set over 32 bytes).
//
// Include it only from a unit built with SSE2's flags. Everything here sits in an anonymous
// namespace, so each unit has its own copy and none can stand in for another at link time.
#pragma once

#include <emmintrin.h>

namespace velmor::simd {
namespace {

struct Sse2 {
  using Vec = __m128i;
  static constexpr int kBytes = 16;

#define VELMOR_MM(op) _mm_##op
#define VELMOR_SI(op) _mm_##op##_si128
#include "simd/x86/elementwise.h"
#undef VELMOR_SI
#undef VELMOR_MM

  // Unsigned bytes: |a - b|, and a <= b as a byte mask.
  static Vec AbsDiffU8(Vec a, Vec b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  }
  static Vec AtMostU8(Vec a, Vec b) {
    return _mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128());
  }

  // Each 16-bit lane: its low byte plus its high byte, unsigned.
  static Vec SumBytePairs16(Vec v) {
    return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(v, 8));
  }

  // ShiftIn (elementwise.h) for 0 < n < kBytes.
  template <int n>
  static Vec ShiftInside(Vec here, Vec after) {
    return _mm_or_si128(_mm_srli_si128(here, n), _mm_slli_si128(after, kBytes - n));
  }

  // where ? ifSet : ifClear, for where's bytes all ones or all zeros.
  static Vec Select(Vec where, Vec ifSet, Vec ifClear) {
    return _mm_or_si128(_mm_and_si128(where, ifSet), _mm_andnot_si128(where, ifClear));
  }

  // kBytes / 2 signed 16-bit values from p as two vectors of 32-bit values, in order.
  static void WidenS16(const void* p, Vec& low, Vec& high) {
    const Vec s = Load(p);
    low = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
    high = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
  }
  // The 32-bit values of low then high, saturated to 16 bits, in order.
  static Vec PackS32(Vec low, Vec high) {
    return _mm_packs_epi32(low, high);
  }

  // The 16-bit values of low then high, saturated to unsigned bytes, in order.
  static Vec PackU16(Vec low, Vec high) {
    return _mm_packus_epi16(low, high);
  }
  // Each byte of v as the low byte of a 16-bit lane (high byte 0): the first kBytes / 2 bytes in
  // low, the rest in high.
  static void SpreadBytes16(Vec v, Vec& low, Vec& high) {
    low = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    high = _mm_unpackhi_epi8(v, _mm_setzero_si128());
  }

  // Whether any byte of v is non-zero.
  static bool AnyNonZero(Vec v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
  }

  // Whether every odd byte of v is 0.
  static bool OddBytesZero(Vec v) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) & 0xAAAA) == 0xAAAA;
  }
};

}  // namespace
}  // namespace velmor::simd
