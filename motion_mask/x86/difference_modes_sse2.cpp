// SSE2 differencing modes; each gives exactly the bytes of its scalar function in
// difference_modes.cpp (motion_modeN_yuy2_c), with d(i) = |prev[i] - cur[i]|:
//   mode 1: mask[x] = d(x) > strength ? 255 : 0 at luma bytes, chroma bytes 0;
//   modes 2, 3: sum of t(x), t(x + 4), t(x + 8), t(x + 12) > strength, t = d (mode 2) or d ^ 2
//   (mode 3), a sample past the row counting as unchanged;
//   mode 4: s(g) = d(4g) + d(4g + 4) > strength marks both pixels of group g, else the right pixel
//   when s(g - 2) <= strength;
//   mode 5: target p gets 250 when the sum of d(p - 16), d(p - 12), d(p - 8), d(p - 4), each
//   counted only from 7 up, exceeds strength, or |prev[p] - prev[p + 4]| > 10;
//   mode 6: the forward scan; every byte x from 9 to rowSize - 9 with d(x) >= strength is a
//   stop, which gives 250 when d(x - 8) + .. + d(x - 1) > d(x) + .. + d(x + 7); the last stop at
//   o or o + 1 decides byte o, and the row's last stop is found in scalar.
// Unaligned loads and stores only, nothing outside bytes 0 .. rowSize - 1. Most row ends are
// done by blocks overlapping the last whole ones (each output byte depends on the inputs alone);
// what is left, and short rows, in scalar.
#include <emmintrin.h>

#include "motion_mask/kernels.h"
#include "motion_mask/x86/row_pieces.h"

namespace velmor::motion {
namespace {

using namespace pieces;

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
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

// Mode 6 in 16-bit lanes k of a block of 16 bytes, lane k holding bytes 2k and 2k + 1. With
// S8(b) the sum of d over bytes b .. b + 7, a stop at b gives 250 when S8(b - 8) > S8(b). Let
// P(k) = d(2k) + d(2k + 1), F(k) = P(k) + .. + P(k + 3) = S8(2k) and e(k) = d(2k); then
//   even byte 2k:    S8(2k - 8) - S8(2k)     = F(k - 4) - F(k)
//   odd byte 2k + 1: S8(2k - 7) - S8(2k + 1) = F(k - 4) - F(k) + 2 e(k) - e(k - 4) - e(k + 4).
// Lane k's output (byte 2k) comes from the stop at 2k + 1 when there is one, else from 2k.
struct Mode6Block {
  __m128i d;  // differences of the block's bytes
  __m128i p;  // P
  __m128i e;  // e
};

inline Mode6Block Mode6Terms(__m128i d) {
  const __m128i e = _mm_and_si128(d, _mm_set1_epi16(0x00FF));
  return {d, _mm_add_epi16(e, _mm_srli_epi16(d, 8)), e};
}

// Lanes k - 4 of here, from before.
inline __m128i FourLanesBack(__m128i before, __m128i here) {
  return _mm_or_si128(_mm_slli_si128(here, 8), _mm_srli_si128(before, 8));
}

inline __m128i Mode6Sum(__m128i p, __m128i pAfter) {
  return _mm_add_epi16(_mm_add_epi16(p, ShiftIn<2>(p, pAfter)),
                       _mm_add_epi16(ShiftIn<4>(p, pAfter), ShiftIn<6>(p, pAfter)));
}

// The 8 output words of the block here (its F in f), given the block before it (f and e) and
// the one after (e): 250 or 0 in each luma byte, 0 in each chroma byte. kFirst: the row's first
// block, whose bytes 0 to 8 are no stop.
template <bool kFirst>
inline __m128i Mode6Words(__m128i stopAt, const Mode6Block& here, __m128i f, __m128i fBefore,
                          __m128i eBefore, __m128i eAfter) {
  const __m128i even = _mm_sub_epi16(FourLanesBack(fBefore, f), f);
  const __m128i odd =
      _mm_sub_epi16(_mm_add_epi16(even, _mm_add_epi16(here.e, here.e)),
                    _mm_add_epi16(FourLanesBack(eBefore, here.e), ShiftIn<8>(here.e, eAfter)));
  __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(here.d, stopAt), here.d);
  if (kFirst) hit = _mm_and_si128(hit, _mm_set_epi64x(~0xFFll, 0));
  const __m128i zero = _mm_setzero_si128();
  // The even byte's stop sits in the low byte of its lane; the soft value keeps the low byte.
  const __m128i evenWins = _mm_and_si128(hit, _mm_cmpgt_epi16(even, zero));
  const __m128i oddWins = _mm_cmpgt_epi16(odd, zero);
  const __m128i oddStops = _mm_srai_epi16(hit, 8);
  return _mm_and_si128(
      _mm_or_si128(_mm_and_si128(oddStops, oddWins), _mm_andnot_si128(oddStops, evenWins)),
      _mm_set1_epi16(250));
}

void motion_mode6_yuy2_sse2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  if (rowSize < 64) {
    motion_mode6_yuy2_c(prev, cur, mask, rowSize, strength);
    return;
  }
  if (strength > 255) {
    // No byte stops the scan before the row's end.
    for (int i = 0; i < rowSize; ++i) mask[i] = 0;
    Mode6LastStop(prev, cur, mask, rowSize, strength);
    return;
  }
  const __m128i stopAt = _mm_set1_epi8(static_cast<char>(ClampInt(strength, 0, 255)));
  // Blocks of 16 bytes cover the outputs 0 .. rowSize - 10, whose stops are the interior ones
  // (bytes 9 .. rowSize - 9). F of the block after the one being written is formed a step
  // ahead, which keeps the chain from the loads to the store short.
  Mode6Block here = Mode6Terms(DiffAt(prev, cur, 0));
  Mode6Block after = Mode6Terms(DiffAt(prev, cur, 16));
  __m128i fHere = Mode6Sum(here.p, after.p);
  __m128i fBefore = _mm_setzero_si128();
  __m128i eBefore = _mm_setzero_si128();
  auto step = [&](bool first, int x) {
    const Mode6Block next = Mode6Terms(DiffAt(prev, cur, x + 32));
    const __m128i fAfter = Mode6Sum(after.p, next.p);
    Store(mask + x, first ? Mode6Words<true>(stopAt, here, fHere, fBefore, eBefore, after.e)
                          : Mode6Words<false>(stopAt, here, fHere, fBefore, eBefore, after.e));
    eBefore = here.e;
    fBefore = fHere;
    here = after;
    fHere = fAfter;
    after = next;
  };
  step(true, 0);
  int x = 16;
  for (; x + 48 <= rowSize; x += 16) step(false, x);
  if (x + 32 <= rowSize) {
    Store(mask + x, Mode6Words<false>(stopAt, here, fHere, fBefore, eBefore, after.e));
    x += 16;
  }
  // The last outputs once more: a block ending at rowSize - 9, with the block before it for
  // context and the bytes after it (up to the row's end) shifted down from the row's last 16;
  // and what lies between, as a block with whole blocks on either side.
  const int last = rowSize - 24;
  if (x < last) {
    const int at = last - 16;
    const Mode6Block before = Mode6Terms(DiffAt(prev, cur, at - 16));
    const Mode6Block block = Mode6Terms(DiffAt(prev, cur, at));
    const Mode6Block next = Mode6Terms(DiffAt(prev, cur, last));
    Store(mask + at, Mode6Words<false>(stopAt, block, Mode6Sum(block.p, next.p),
                                       Mode6Sum(before.p, block.p), before.e, next.e));
  }
  {
    const Mode6Block before = Mode6Terms(DiffAt(prev, cur, last - 16));
    const Mode6Block block = Mode6Terms(DiffAt(prev, cur, last));
    const Mode6Block next = Mode6Terms(_mm_srli_si128(DiffAt(prev, cur, rowSize - 16), 8));
    Store(mask + last, Mode6Words<false>(stopAt, block, Mode6Sum(block.p, next.p),
                                         Mode6Sum(before.p, block.p), before.e, next.e));
  }
  for (int i = rowSize - 8; i < rowSize; ++i) mask[i] = 0;
  Mode6LastStop(prev, cur, mask, rowSize, strength);
}

void InitDifferenceModesSse2(MotionKernels& table) {
  table.difference[0] = motion_mode1_yuy2_sse2;
  table.difference[1] = motion_mode2_yuy2_sse2;
  table.difference[2] = motion_mode3_yuy2_sse2;
  table.difference[3] = motion_mode4_yuy2_sse2;
  table.difference[4] = motion_mode5_yuy2_sse2;
  table.difference[5] = motion_mode6_yuy2_sse2;
}

}  // namespace velmor::motion
