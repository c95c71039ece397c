// SSE2 differencing modes; each gives exactly the bytes of its scalar function in
// difference_modes.cpp (motion_modeN_yuy2_c), with d(i) = |prev[i] - cur[i]|:
//   mode 1: mask[x] = d(x) > strength ? 255 : 0 at luma bytes, chroma bytes 0;
//   modes 2, 3: sum of t(x), t(x + 4), t(x + 8), t(x + 12) > strength, t = d (mode 2) or d ^ 2
//   (mode 3), a sample past the row counting as unchanged;
//   mode 4: s(g) = d(4g) + d(4g + 4) > strength marks both pixels of group g, else the right pixel
//   when s(g - 2) <= strength;
//   mode 5: target p gets 250 when the sum of d(p - 16), d(p - 12), d(p - 8), d(p - 4), each
//   counted only from 7 up, exceeds strength, or |prev[p] - prev[p + 4]| > 10;
//   mode 6: the forward scan; with E the prefix sums of d, a stop x gives 250 when
//   2 E(x) - E(x - 8) - E(x + 8) > 0, and the last stop at o or o + 1 decides byte o.
// Unaligned loads and stores only, nothing outside bytes 0 .. rowSize - 1; row ends in scalar.
#include <emmintrin.h>

#include "motion_mask/kernels.h"
#include "motion_mask/x86/row_pieces.h"

namespace velmor::motion {
namespace {

using namespace pieces;

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline void Store8(uint8_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

inline __m128i AbsDiffU8(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
inline __m128i DiffAt(const uint8_t* prev, const uint8_t* cur, int x) {
  return AbsDiffU8(Load(prev + x), Load(cur + x));
}
// a > b for unsigned bytes: a - b saturated is not 0.
inline __m128i GreaterU8(__m128i a, __m128i b) {
  return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// Bytes n .. n + 15 of here followed by after.
template <int n>
inline __m128i ShiftIn(__m128i here, __m128i after) {
  return _mm_or_si128(_mm_srli_si128(here, n), _mm_slli_si128(after, 16 - n));
}

// The four samples x, x + 4, x + 8, x + 12 of the 16 bytes from x, from the terms of those bytes
// (here) and of the 16 after them (after).
inline __m128i Window4(__m128i here, __m128i after) {
  return _mm_add_epi16(_mm_add_epi16(here, ShiftIn<4>(here, after)),
                       _mm_add_epi16(ShiftIn<8>(here, after), ShiftIn<12>(here, after)));
}

// Each byte's term is formed once and the window slides over it: t = d ^ flip at luma bytes,
// 0 at chroma bytes, in 16-bit lanes.
template <bool kFlipBit1>
void WindowSumRow(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                  int strength) {
  if (rowSize < 32) {
    if (kFlipBit1) {
      motion_mode3_yuy2_c(prev, cur, mask, rowSize, strength);
    } else {
      motion_mode2_yuy2_c(prev, cur, mask, rowSize, strength);
    }
    return;
  }
  // Sums run from 0 to 1020, so a threshold clamped to -1 .. 1020 decides alike.
  const __m128i threshold = _mm_set1_epi16(static_cast<short>(ClampInt(strength, -1, 1020)));
  const __m128i luma = _mm_set1_epi16(0x00FF);
  const __m128i flip = _mm_set1_epi8(kFlipBit1 ? 2 : 0);
  auto terms = [&](int at) {
    return _mm_and_si128(_mm_xor_si128(DiffAt(prev, cur, at), flip), luma);
  };
  auto decide = [&](int at, __m128i here, __m128i after) {
    Store(mask + at, _mm_and_si128(_mm_cmpgt_epi16(Window4(here, after), threshold), luma));
  };
  int x = 0;
  __m128i here = terms(0);
  for (; x + 32 <= rowSize; x += 16) {
    const __m128i after = terms(x + 16);
    decide(x, here, after);
    here = after;
  }
  // The last 16 bytes once more from the last whole block before them, then from the terms of
  // an unchanged sample standing for those past the row's end.
  const int last = rowSize - 16;
  if (x < last) decide(last - 16, terms(last - 16), terms(last));
  decide(last, terms(last), _mm_and_si128(flip, luma));
}

// The exclusive prefix sums E(8k + j), j = 0 .. 7, of the 16-bit differences in d, continued
// from carry (E of the block's first byte broadcast); sums wrap modulo 2^16, which is exact for
// the differences of sums taken from them.
inline __m128i PrefixExclusive(__m128i d, __m128i carry, __m128i& nextCarry) {
  __m128i p = _mm_add_epi16(d, _mm_slli_si128(d, 2));
  p = _mm_add_epi16(p, _mm_slli_si128(p, 4));
  p = _mm_add_epi16(p, _mm_slli_si128(p, 8));
  p = _mm_add_epi16(p, carry);  // inclusive sums
  const __m128i last = _mm_shufflehi_epi16(p, 0xFF);
  nextCarry = _mm_unpackhi_epi64(last, last);
  return _mm_sub_epi16(p, d);
}

inline __m128i Diff16At(const uint8_t* prev, const uint8_t* cur, int x) {
  return _mm_unpacklo_epi8(AbsDiffU8(Load8(prev + x), Load8(cur + x)), _mm_setzero_si128());
}

}  // namespace

void motion_mode1_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  // d > strength for d in 0 .. 255: every luma for a negative strength, else d > min(strength,
  // 255) on bytes.
  const __m128i threshold = _mm_set1_epi8(static_cast<char>(ClampInt(strength, 0, 255)));
  const __m128i all = strength < 0 ? _mm_set1_epi8(-1) : _mm_setzero_si128();
  const __m128i luma = _mm_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 32 <= rowSize; x += 32) {
    const __m128i a = GreaterU8(DiffAt(prev, cur, x), threshold);
    const __m128i b = GreaterU8(DiffAt(prev, cur, x + 16), threshold);
    Store(mask + x, _mm_and_si128(_mm_or_si128(a, all), luma));
    Store(mask + x + 16, _mm_and_si128(_mm_or_si128(b, all), luma));
  }
  for (; x + 16 <= rowSize; x += 16) {
    const __m128i a = GreaterU8(DiffAt(prev, cur, x), threshold);
    Store(mask + x, _mm_and_si128(_mm_or_si128(a, all), luma));
  }
  motion_mode1_yuy2_c(prev + x, cur + x, mask + x, rowSize - x, strength);
}

void motion_mode2_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  WindowSumRow<false>(prev, cur, mask, rowSize, strength);
}

void motion_mode3_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  WindowSumRow<true>(prev, cur, mask, rowSize, strength);
}

void motion_mode4_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  const __m128i threshold = _mm_set1_epi32(strength);
  const __m128i leftLuma = _mm_set1_epi32(0x000000FF);
  const __m128i both = _mm_set1_epi32(0x00FF00FF);
  const __m128i right = _mm_set1_epi32(0x00FF0000);
  // Groups before the first have no word of their own to give: count them as moving.
  __m128i movedBefore = _mm_set1_epi32(-1);
  int x = 0;
  for (; x + 20 <= rowSize; x += 16) {
    const __m128i s = _mm_add_epi32(_mm_and_si128(DiffAt(prev, cur, x), leftLuma),
                                    _mm_and_si128(DiffAt(prev, cur, x + 4), leftLuma));
    const __m128i moved = _mm_cmpgt_epi32(s, threshold);
    // moved(g - 2) for the four groups: the last two of the previous block, the first two here.
    const __m128i moved2 = _mm_or_si128(_mm_srli_si128(movedBefore, 8), _mm_slli_si128(moved, 8));
    Store(mask + x, _mm_or_si128(_mm_and_si128(moved, both),
                                 _mm_andnot_si128(_mm_or_si128(moved, moved2), right)));
    movedBefore = moved;
  }
  for (; x + 4 <= rowSize; x += 4) Mode4Group(prev, cur, mask, rowSize, strength, x);
  for (; x < rowSize; ++x) mask[x] = 0;
}

void motion_mode5_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  for (int i = 0; i < rowSize && i < 16; ++i) mask[i] = 0;
  if (rowSize < 48) {
    for (int p = 16; p + 1 < rowSize; p += 2) Mode5Target(prev, cur, mask, rowSize, strength, p);
    return;
  }
  const __m128i threshold = _mm_set1_epi16(static_cast<short>(ClampInt(strength, -1, 1020)));
  const __m128i luma = _mm_set1_epi16(0x00FF);
  const __m128i six = _mm_set1_epi8(6);
  const __m128i ten = _mm_set1_epi8(10);
  const __m128i soft = _mm_set1_epi16(250);
  // The terms of the bytes from x: d where d >= 7 (d - 6 saturated is not 0), else 0; luma only.
  auto terms = [&](int x) {
    const __m128i d = DiffAt(prev, cur, x);
    return _mm_and_si128(
        _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(d, six), _mm_setzero_si128()), d), luma);
  };
  // Targets p .. p + 15 from the terms of the 16 bytes 16 before them and the 16 after those, and
  // the previous frame at p and p + 4.
  auto decide = [&](int p, __m128i here, __m128i after, __m128i atP, __m128i atP4) {
    const __m128i moving = _mm_cmpgt_epi16(Window4(here, after), threshold);
    const __m128i flat =
        _mm_cmpeq_epi8(_mm_subs_epu8(AbsDiffU8(atP, atP4), ten), _mm_setzero_si128());
    Store(mask + p, _mm_andnot_si128(_mm_andnot_si128(moving, flat), soft));
  };
  int x = 0;
  __m128i here = terms(0);
  for (; x + 36 <= rowSize; x += 16) {
    const __m128i after = terms(x + 16);
    decide(x + 16, here, after, Load(prev + x + 16), Load(prev + x + 20));
    here = after;
  }
  const int last = rowSize - 16;  // the last 16 targets
  if (x + 16 < last) {
    decide(last - 16, terms(last - 32), terms(last - 16), Load(prev + last - 16),
           Load(prev + last - 12));
  }
  // For the last group the edge test has no p + 4: its lanes are cleared and the step there
  // taken as flat.
  const __m128i atP = Load(prev + last);
  const __m128i inside = _mm_set_epi32(0, -1, -1, -1);
  decide(last, terms(last - 16), terms(last), _mm_and_si128(atP, inside),
         _mm_and_si128(_mm_srli_si128(atP, 4), inside));
}

void motion_mode6_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  if (rowSize < 48) {
    motion_mode6_yuy2_c(prev, cur, mask, rowSize, strength);
    return;
  }
  // A byte stops the scan when d >= strength, i.e. d > strength - 1 with d in 0 .. 255.
  const __m128i hitThreshold = _mm_set1_epi16(
      static_cast<short>(strength <= 0 ? -1 : (strength > 256 ? 255 : strength - 1)));
  const __m128i soft = _mm_set1_epi32(250);
  for (int i = 0; i < 8; ++i) mask[i] = 0;

  // Blocks k of 8 bytes, 16-bit lanes. Block k's bytes are written from E of blocks k - 1, k and
  // k + 1; byte 8 is never a stop.
  __m128i carry = _mm_setzero_si128();
  __m128i d0 = Diff16At(prev, cur, 0);
  __m128i e0 = PrefixExclusive(d0, carry, carry);
  __m128i d1 = Diff16At(prev, cur, 8);
  __m128i e1 = PrefixExclusive(d1, carry, carry);
  __m128i firstStop = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
  int x = 8;
  for (; x + 16 <= rowSize; x += 8) {
    const __m128i d2 = Diff16At(prev, cur, x + 8);
    const __m128i e2 = PrefixExclusive(d2, carry, carry);
    const __m128i balance = _mm_sub_epi16(_mm_add_epi16(e1, e1), _mm_add_epi16(e0, e2));
    const __m128i hit = _mm_and_si128(_mm_cmpgt_epi16(d1, hitThreshold), firstStop);
    const __m128i wins = _mm_and_si128(hit, _mm_cmpgt_epi16(balance, _mm_setzero_si128()));
    // Byte o (even lane) takes the odd lane's result when o + 1 stops, else its own.
    const __m128i word =
        _mm_or_si128(_mm_srli_epi32(wins, 16), _mm_andnot_si128(_mm_srli_epi32(hit, 16), wins));
    const __m128i bytes = _mm_and_si128(word, soft);
    Store8(mask + x, _mm_packus_epi16(bytes, bytes));
    firstStop = _mm_set1_epi8(-1);
    e0 = e1;
    e1 = e2;
    d1 = d2;
  }
  for (int i = x; i < rowSize; ++i) mask[i] = 0;
  for (; x + 1 <= rowSize - 9; x += 2) mask[x] = Mode6Interior(prev, cur, strength, x);
  Mode6LastStop(prev, cur, mask, rowSize, strength);
}

}  // namespace velmor::motion
