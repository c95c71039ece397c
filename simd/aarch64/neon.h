// SPDX-License-Identifier: MIT
// The NEON (AArch64 Advanced SIMD) backend of the vector kernels: 16-byte vectors and the same
// primitives as simd/x86/sse2.h and avx2.h, so the ISA-neutral kernel sources build over it
// unchanged. A vector is held as 16 unsigned bytes and reinterpreted for wider lanes.
//
// Include it only from a unit of the NEON level. Everything here sits in an anonymous namespace,
// so each unit has its own copy and none can stand in for another at link time.
#pragma once

#include <arm_neon.h>

#include <cstdint>

namespace velmor::simd {
namespace {

struct Neon {
  using Vec = uint8x16_t;
  static constexpr int kBytes = 16;

  static Vec Load(const void* p) { return vld1q_u8(static_cast<const uint8_t*>(p)); }
  static void Store(void* p, Vec v) { vst1q_u8(static_cast<uint8_t*>(p), v); }

  static Vec Zero() { return vdupq_n_u8(0); }
  static Vec Ones() { return vdupq_n_u8(0xFF); }
  static Vec Set8(int v) { return vdupq_n_u8(static_cast<uint8_t>(v)); }
  static Vec Set16(int v) { return vreinterpretq_u8_u16(vdupq_n_u16(static_cast<uint16_t>(v))); }
  static Vec Set32(int v) { return vreinterpretq_u8_u32(vdupq_n_u32(static_cast<uint32_t>(v))); }

  static Vec And(Vec a, Vec b) { return vandq_u8(a, b); }
  static Vec Or(Vec a, Vec b) { return vorrq_u8(a, b); }
  static Vec Xor(Vec a, Vec b) { return veorq_u8(a, b); }
  static Vec AndNot(Vec a, Vec b) { return vbicq_u8(b, a); }  // ~a & b

  static Vec Add8(Vec a, Vec b) { return vaddq_u8(a, b); }
  static Vec Sub8(Vec a, Vec b) { return vsubq_u8(a, b); }
  // Unsigned bytes: a - b, 0 where b > a; the smaller and the larger of a and b.
  static Vec SubSatU8(Vec a, Vec b) { return vqsubq_u8(a, b); }
  static Vec MinU8(Vec a, Vec b) { return vminq_u8(a, b); }
  static Vec MaxU8(Vec a, Vec b) { return vmaxq_u8(a, b); }
  static Vec Add16(Vec a, Vec b) { return U8(vaddq_u16(U16(a), U16(b))); }
  static Vec Sub16(Vec a, Vec b) { return U8(vsubq_u16(U16(a), U16(b))); }
  static Vec Add32(Vec a, Vec b) { return U8(vaddq_u32(U32(a), U32(b))); }
  static Vec Sub32(Vec a, Vec b) { return U8(vsubq_u32(U32(a), U32(b))); }

  static Vec CmpEq8(Vec a, Vec b) { return vceqq_u8(a, b); }
  static Vec CmpEq16(Vec a, Vec b) { return U8(vceqq_u16(U16(a), U16(b))); }
  static Vec CmpEq32(Vec a, Vec b) { return U8(vceqq_u32(U32(a), U32(b))); }
  // Signed lanes, as the x86 compares.
  static Vec CmpGt8(Vec a, Vec b) {
    return vcgtq_s8(vreinterpretq_s8_u8(a), vreinterpretq_s8_u8(b));
  }
  static Vec CmpGt16(Vec a, Vec b) { return U8(vcgtq_s16(S16(a), S16(b))); }
  static Vec CmpGt32(Vec a, Vec b) { return U8(vcgtq_s32(S32(a), S32(b))); }

  // Unsigned bytes: (a + b + 1) >> 1.
  static Vec AvgU8(Vec a, Vec b) { return vrhaddq_u8(a, b); }

  // Each 16-bit lane shifted right by n, the sign coming in.
  template <int n>
  static Vec ShiftRightArith16(Vec v) {
    return vreinterpretq_u8_s16(vshrq_n_s16(S16(v), n));
  }

  // Bytes n .. n + kBytes - 1 of here followed by after (0 <= n <= kBytes).
  template <int n>
  static Vec ShiftIn(Vec here, Vec after) {
    static_assert(n >= 0 && n <= kBytes);
    if constexpr (n == 0) {
      return here;
    } else if constexpr (n == kBytes) {
      return after;
    } else {
      return vextq_u8(here, after, n);
    }
  }

  // Unsigned bytes: |a - b|, and a <= b as a byte mask.
  static Vec AbsDiffU8(Vec a, Vec b) { return vabdq_u8(a, b); }
  static Vec AtMostU8(Vec a, Vec b) { return vcleq_u8(a, b); }

  // Each 16-bit lane: its low byte plus its high byte, unsigned.
  static Vec SumBytePairs16(Vec v) { return U8(vpaddlq_u8(v)); }

  // where ? ifSet : ifClear, for where's bytes all ones or all zeros.
  static Vec Select(Vec where, Vec ifSet, Vec ifClear) { return vbslq_u8(where, ifSet, ifClear); }

  // kBytes / 2 signed 16-bit values from p as two vectors of 32-bit values, in order.
  static void WidenS16(const void* p, Vec& low, Vec& high) {
    const int16x8_t s = vld1q_s16(static_cast<const int16_t*>(p));
    low = vreinterpretq_u8_s32(vmovl_s16(vget_low_s16(s)));
    high = vreinterpretq_u8_s32(vmovl_high_s16(s));
  }
  // The 32-bit values of low then high, saturated to 16 bits, in order.
  static Vec PackS32(Vec low, Vec high) {
    return vreinterpretq_u8_s16(vcombine_s16(vqmovn_s32(S32(low)), vqmovn_s32(S32(high))));
  }
  // The signed 16-bit values of low then high, saturated to unsigned bytes, in order.
  static Vec PackU16(Vec low, Vec high) {
    return vcombine_u8(vqmovun_s16(S16(low)), vqmovun_s16(S16(high)));
  }
  // Each byte of v as the low byte of a 16-bit lane (high byte 0): the first kBytes / 2 bytes in
  // low, the rest in high.
  static void SpreadBytes16(Vec v, Vec& low, Vec& high) {
    low = U8(vmovl_u8(vget_low_u8(v)));
    high = U8(vmovl_high_u8(v));
  }

  // Whether any byte of v is non-zero; whether every odd byte of v is 0.
  static bool AnyNonZero(Vec v) { return vmaxvq_u8(v) != 0; }
  static bool OddBytesZero(Vec v) { return vmaxvq_u16(U16(v)) < 0x100; }

 private:
  static Vec U8(uint16x8_t v) { return vreinterpretq_u8_u16(v); }
  static Vec U8(uint32x4_t v) { return vreinterpretq_u8_u32(v); }
  static uint16x8_t U16(Vec v) { return vreinterpretq_u16_u8(v); }
  static uint32x4_t U32(Vec v) { return vreinterpretq_u32_u8(v); }
  static int16x8_t S16(Vec v) { return vreinterpretq_s16_u8(v); }
  static int32x4_t S32(Vec v) { return vreinterpretq_s32_u8(v); }
};

}  // namespace
}  // namespace velmor::simd
