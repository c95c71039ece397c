// SPDX-License-Identifier: MIT
// The element-wise primitives every x86 backend has, and the ones built on its own, written once:
// included inside a backend's struct (sse2.h, avx2.h) after it has defined Vec and the two
// spellings of its intrinsics, VELMOR_MM(op) (the _epi8-style ones) and VELMOR_SI(op) (the
// whole-register ones). No include guard: each backend includes it once, into its own struct.

static Vec Load(const void* p) {
  return VELMOR_SI(loadu)(static_cast<const Vec*>(p));
}
static void Store(void* p, Vec v) {
  VELMOR_SI(storeu)(static_cast<Vec*>(p), v);
}

static Vec Zero() {
  return VELMOR_SI(setzero)();
}
static Vec Ones() {
  return VELMOR_MM(set1_epi8)(-1);
}
static Vec Set8(int v) {
  return VELMOR_MM(set1_epi8)(static_cast<char>(v));
}
static Vec Set16(int v) {
  return VELMOR_MM(set1_epi16)(static_cast<short>(v));
}
static Vec Set32(int v) {
  return VELMOR_MM(set1_epi32)(v);
}

static Vec And(Vec a, Vec b) {
  return VELMOR_SI(and)(a, b);
}
static Vec Or(Vec a, Vec b) {
  return VELMOR_SI(or)(a, b);
}
static Vec Xor(Vec a, Vec b) {
  return VELMOR_SI(xor)(a, b);
}
static Vec AndNot(Vec a, Vec b) {
  return VELMOR_SI(andnot)(a, b);
}  // ~a & b

static Vec Add8(Vec a, Vec b) {
  return VELMOR_MM(add_epi8)(a, b);
}
static Vec Sub8(Vec a, Vec b) {
  return VELMOR_MM(sub_epi8)(a, b);
}
// Unsigned bytes: a - b, 0 where b > a; and the smaller of a and b.
static Vec SubSatU8(Vec a, Vec b) {
  return VELMOR_MM(subs_epu8)(a, b);
}
static Vec MinU8(Vec a, Vec b) {
  return VELMOR_MM(min_epu8)(a, b);
}
static Vec MaxU8(Vec a, Vec b) {
  return VELMOR_MM(max_epu8)(a, b);
}
static Vec Add16(Vec a, Vec b) {
  return VELMOR_MM(add_epi16)(a, b);
}
static Vec Sub16(Vec a, Vec b) {
  return VELMOR_MM(sub_epi16)(a, b);
}
static Vec Add32(Vec a, Vec b) {
  return VELMOR_MM(add_epi32)(a, b);
}
static Vec Sub32(Vec a, Vec b) {
  return VELMOR_MM(sub_epi32)(a, b);
}

static Vec CmpEq8(Vec a, Vec b) {
  return VELMOR_MM(cmpeq_epi8)(a, b);
}
static Vec CmpEq16(Vec a, Vec b) {
  return VELMOR_MM(cmpeq_epi16)(a, b);
}
static Vec CmpEq32(Vec a, Vec b) {
  return VELMOR_MM(cmpeq_epi32)(a, b);
}
static Vec CmpGt8(Vec a, Vec b) {
  return VELMOR_MM(cmpgt_epi8)(a, b);
}
static Vec CmpGt16(Vec a, Vec b) {
  return VELMOR_MM(cmpgt_epi16)(a, b);
}
static Vec CmpGt32(Vec a, Vec b) {
  return VELMOR_MM(cmpgt_epi32)(a, b);
}

// Unsigned bytes: (a + b + 1) >> 1.
static Vec AvgU8(Vec a, Vec b) {
  return VELMOR_MM(avg_epu8)(a, b);
}

// Each 16-bit lane shifted right by n, the sign coming in.
template <int n>
static Vec ShiftRightArith16(Vec v) {
  return VELMOR_MM(srai_epi16)(v, n);
}

// Bytes n .. n + kBytes - 1 of here followed by after (0 <= n <= kBytes): the window that brings
// in the next bytes; the backend's ShiftInside does the shifts in between.
template <int n>
static Vec ShiftIn(Vec here, Vec after) {
  static_assert(n >= 0 && n <= kBytes);
  if constexpr (n == 0) {
    return here;
  } else if constexpr (n == kBytes) {
    return after;
  } else {
    return ShiftInside<n>(here, after);
  }
}
