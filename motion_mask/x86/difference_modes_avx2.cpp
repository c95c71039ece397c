// AVX2 differencing modes; each gives exactly the bytes of its scalar function in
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
#include <immintrin.h>

#include "motion_mask/kernels.h"
#include "motion_mask/x86/row_pieces.h"

namespace velmor::motion {
namespace {

using namespace pieces;

inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

inline __m256i AbsDiffU8(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
}
inline __m256i DiffAt(const uint8_t* prev, const uint8_t* cur, int x) {
  return AbsDiffU8(Load(prev + x), Load(cur + x));
}
// a > b for unsigned bytes: max(a, b) != b.
inline __m256i GreaterU8(__m256i a, __m256i b) {
  return _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(a, b), b), _mm256_set1_epi8(-1));
}

// The four samples x, x + 4, x + 8, x + 12 of the 32 bytes from x, from the terms of those bytes
// (here) and of the 32 after them (after). alignr shifts within each 128-bit lane, so the lane
// after each is first put beside it.
inline __m256i Window4(__m256i here, __m256i after) {
  const __m256i middle = _mm256_permute2x128_si256(here, after, 0x21);
  return _mm256_add_epi16(
      _mm256_add_epi16(here, _mm256_alignr_epi8(middle, here, 4)),
      _mm256_add_epi16(_mm256_alignr_epi8(middle, here, 8), _mm256_alignr_epi8(middle, here, 12)));
}

// Each byte's term is formed once and the window slides over it: t = d ^ flip at luma bytes,
// 0 at chroma bytes, in 16-bit lanes.
template <bool kFlipBit1>
void WindowSumRow(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                  int strength) {
  if (rowSize < 64) {
    if (kFlipBit1) {
      motion_mode3_yuy2_c(prev, cur, mask, rowSize, strength);
    } else {
      motion_mode2_yuy2_c(prev, cur, mask, rowSize, strength);
    }
    return;
  }
  // Sums run from 0 to 1020, so a threshold clamped to -1 .. 1020 decides alike.
  const __m256i threshold = _mm256_set1_epi16(static_cast<short>(ClampInt(strength, -1, 1020)));
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  const __m256i flip = _mm256_set1_epi8(kFlipBit1 ? 2 : 0);
  auto terms = [&](int at) {
    return _mm256_and_si256(_mm256_xor_si256(DiffAt(prev, cur, at), flip), luma);
  };
  auto decide = [&](int at, __m256i here, __m256i after) {
    Store(mask + at, _mm256_and_si256(_mm256_cmpgt_epi16(Window4(here, after), threshold), luma));
  };
  int x = 0;
  __m256i here = terms(0);
  for (; x + 64 <= rowSize; x += 32) {
    const __m256i after = terms(x + 32);
    decide(x, here, after);
    here = after;
  }
  // The last 32 bytes once more from the last whole block before them, then from the terms of
  // an unchanged sample standing for those past the row's end.
  const int last = rowSize - 32;
  if (x < last) decide(last - 32, terms(last - 32), terms(last));
  decide(last, terms(last), _mm256_and_si256(flip, luma));
}

}  // namespace

void motion_mode1_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  // d > strength for d in 0 .. 255: every luma for a negative strength, else d > min(strength,
  // 255) on bytes.
  const __m256i threshold = _mm256_set1_epi8(static_cast<char>(ClampInt(strength, 0, 255)));
  const __m256i all = strength < 0 ? _mm256_set1_epi8(-1) : _mm256_setzero_si256();
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 64 <= rowSize; x += 64) {
    const __m256i a = GreaterU8(DiffAt(prev, cur, x), threshold);
    const __m256i b = GreaterU8(DiffAt(prev, cur, x + 32), threshold);
    Store(mask + x, _mm256_and_si256(_mm256_or_si256(a, all), luma));
    Store(mask + x + 32, _mm256_and_si256(_mm256_or_si256(b, all), luma));
  }
  for (; x + 32 <= rowSize; x += 32) {
    const __m256i a = GreaterU8(DiffAt(prev, cur, x), threshold);
    Store(mask + x, _mm256_and_si256(_mm256_or_si256(a, all), luma));
  }
  motion_mode1_yuy2_c(prev + x, cur + x, mask + x, rowSize - x, strength);
}

void motion_mode2_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  WindowSumRow<false>(prev, cur, mask, rowSize, strength);
}

void motion_mode3_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  WindowSumRow<true>(prev, cur, mask, rowSize, strength);
}

void motion_mode4_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  const __m256i threshold = _mm256_set1_epi32(strength);
  const __m256i leftLuma = _mm256_set1_epi32(0x000000FF);
  const __m256i both = _mm256_set1_epi32(0x00FF00FF);
  const __m256i right = _mm256_set1_epi32(0x00FF0000);
  // The words of eight groups from whether they move and whether the two before them did.
  auto words = [&](__m256i moved, __m256i movedBefore) {
    // moved(g - 2) for the eight groups: the last two of the previous block, six from here.
    const __m256i joined = _mm256_permute2x128_si256(movedBefore, moved, 0x21);
    const __m256i moved2 = _mm256_alignr_epi8(moved, joined, 8);
    return _mm256_or_si256(_mm256_and_si256(moved, both),
                           _mm256_andnot_si256(_mm256_or_si256(moved, moved2), right));
  };
  auto movedAt = [&](int x) {
    const __m256i s = _mm256_add_epi32(_mm256_and_si256(DiffAt(prev, cur, x), leftLuma),
                                       _mm256_and_si256(DiffAt(prev, cur, x + 4), leftLuma));
    return _mm256_cmpgt_epi32(s, threshold);
  };
  // Groups before the first have no word of their own to give: count them as moving.
  __m256i movedBefore = _mm256_set1_epi32(-1);
  int x = 0;
  if (rowSize >= 64) {
    // Each left luma's difference is taken once; the next group's comes from a lane shift.
    __m256i here = _mm256_and_si256(DiffAt(prev, cur, 0), leftLuma);
    for (; x + 64 <= rowSize; x += 32) {
      const __m256i after = _mm256_and_si256(DiffAt(prev, cur, x + 32), leftLuma);
      const __m256i next =
          _mm256_alignr_epi8(_mm256_permute2x128_si256(here, after, 0x21), here, 4);
      const __m256i moved = _mm256_cmpgt_epi32(_mm256_add_epi32(here, next), threshold);
      Store(mask + x, words(moved, movedBefore));
      movedBefore = moved;
      here = after;
    }
  }
  for (; x + 36 <= rowSize; x += 32) {
    const __m256i moved = movedAt(x);
    Store(mask + x, words(moved, movedBefore));
    movedBefore = moved;
  }
  const int groupsEnd = rowSize & ~3;
  if (groupsEnd >= 64) {
    // The last eight groups once more, the left luma after the last one counting as unchanged
    // (shifted in as 0), with the eight groups before them for context.
    const int at = groupsEnd - 32;
    const __m256i d = DiffAt(prev, cur, at);
    const __m256i next = _mm256_alignr_epi8(_mm256_permute2x128_si256(d, d, 0x81), d, 4);
    const __m256i s =
        _mm256_add_epi32(_mm256_and_si256(d, leftLuma), _mm256_and_si256(next, leftLuma));
    Store(mask + at, words(_mm256_cmpgt_epi32(s, threshold), movedAt(at - 32)));
    // A row of 4n + 2 bytes does hold that left luma: the last group is redone with it.
    if (groupsEnd < rowSize) Mode4Group(prev, cur, mask, rowSize, strength, groupsEnd - 4);
    x = groupsEnd;
  }
  for (; x + 4 <= rowSize; x += 4) Mode4Group(prev, cur, mask, rowSize, strength, x);
  for (; x < rowSize; ++x) mask[x] = 0;
}

void motion_mode5_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  for (int i = 0; i < rowSize && i < 16; ++i) mask[i] = 0;
  if (rowSize < 64) {
    for (int p = 16; p + 1 < rowSize; p += 2) Mode5Target(prev, cur, mask, rowSize, strength, p);
    return;
  }
  const __m256i threshold = _mm256_set1_epi16(static_cast<short>(ClampInt(strength, -1, 1020)));
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  const __m256i seven = _mm256_set1_epi8(7);
  const __m256i ten = _mm256_set1_epi8(10);
  const __m256i soft = _mm256_set1_epi16(250);
  // The terms of the bytes from x: d where d >= 7 (max(d, 7) == d), else 0; luma bytes only.
  auto terms = [&](int x) {
    const __m256i d = DiffAt(prev, cur, x);
    return _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(d, seven), d), d),
                            luma);
  };
  // Targets p .. p + 31 from the terms of the 32 bytes 16 before them and the 32 after those, and
  // the previous frame at p and p + 4.
  auto decide = [&](int p, __m256i here, __m256i after, __m256i atP, __m256i atP4) {
    const __m256i moving = _mm256_cmpgt_epi16(Window4(here, after), threshold);
    const __m256i flat =
        _mm256_cmpeq_epi8(_mm256_subs_epu8(AbsDiffU8(atP, atP4), ten), _mm256_setzero_si256());
    Store(mask + p, _mm256_andnot_si256(_mm256_andnot_si256(moving, flat), soft));
  };
  int x = 0;
  __m256i here = terms(0);
  for (; x + 64 <= rowSize; x += 32) {
    const __m256i after = terms(x + 32);
    decide(x + 16, here, after, Load(prev + x + 16), Load(prev + x + 20));
    here = after;
  }
  const int last = rowSize - 32;  // the last 32 targets
  if (x + 16 < last) {
    decide(last - 16, terms(last - 32), terms(last), Load(prev + last - 16),
           Load(prev + last - 12));
  }
  // For the last targets the terms after them end at the row, and the edge test has no p + 4 for
  // the last group: its lanes are cleared and the step there taken as flat.
  const __m256i tail = terms(last);
  const __m256i atP = Load(prev + last);
  const __m256i atP4 = _mm256_alignr_epi8(_mm256_permute2x128_si256(atP, atP, 0x81), atP, 4);
  const __m256i inside = _mm256_set_epi32(0, -1, -1, -1, -1, -1, -1, -1);
  decide(last, terms(last - 16), _mm256_permute2x128_si256(tail, tail, 0x81),
         _mm256_and_si256(atP, inside), _mm256_and_si256(atP4, inside));
}

// Mode 6 in 16-bit lanes k of a block of 32 bytes, lane k holding bytes 2k and 2k + 1. With
// S8(b) the sum of d over bytes b .. b + 7, a stop at b gives 250 when S8(b - 8) > S8(b). Let
// P(k) = d(2k) + d(2k + 1), F(k) = P(k) + .. + P(k + 3) = S8(2k) and e(k) = d(2k); then
//   even byte 2k:    S8(2k - 8) - S8(2k)     = F(k - 4) - F(k)
//   odd byte 2k + 1: S8(2k - 7) - S8(2k + 1) = F(k - 4) - F(k) + 2 e(k) - e(k - 4) - e(k + 4).
// Lane k's output (byte 2k) comes from the stop at 2k + 1 when there is one, else from 2k.
struct Mode6Block {
  __m256i d;  // differences of the block's bytes
  __m256i p;  // P
  __m256i e;  // e
};

inline Mode6Block Mode6Terms(__m256i d) {
  return {d, _mm256_maddubs_epi16(d, _mm256_set1_epi8(1)),
          _mm256_and_si256(d, _mm256_set1_epi16(0x00FF))};
}

// Lanes k - 4 of here, from before (alignr shifts within each 128-bit lane).
inline __m256i FourLanesBack(__m256i before, __m256i here) {
  return _mm256_alignr_epi8(here, _mm256_permute2x128_si256(before, here, 0x21), 8);
}
// Lanes k + 4 of here, from after.
inline __m256i FourLanesOn(__m256i here, __m256i after) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(here, after, 0x21), here, 8);
}

inline __m256i Mode6Sum(__m256i p, __m256i pAfter) {
  const __m256i middle = _mm256_permute2x128_si256(p, pAfter, 0x21);
  return _mm256_add_epi16(
      _mm256_add_epi16(p, _mm256_alignr_epi8(middle, p, 2)),
      _mm256_add_epi16(_mm256_alignr_epi8(middle, p, 4), _mm256_alignr_epi8(middle, p, 6)));
}

struct Mode6Rule {
  __m256i stopAt;  // d >= strength, as max(d, stopAt) == d
  __m256i soft;
};

// The 16 output words of the block here (its F in f), given the block before it (f and e) and
// the one after (e): 250 or 0 in each luma byte, 0 in each chroma byte. kFirst: the row's first
// block, whose bytes 0 to 8 are no stop.
template <bool kFirst>
inline __m256i Mode6Words(const Mode6Rule& rule, const Mode6Block& here, __m256i f, __m256i fBefore,
                          __m256i eBefore, __m256i eAfter) {
  const __m256i even = _mm256_sub_epi16(FourLanesBack(fBefore, f), f);
  const __m256i odd = _mm256_sub_epi16(
      _mm256_add_epi16(even, _mm256_add_epi16(here.e, here.e)),
      _mm256_add_epi16(FourLanesBack(eBefore, here.e), FourLanesOn(here.e, eAfter)));
  __m256i hit = _mm256_cmpeq_epi8(_mm256_max_epu8(here.d, rule.stopAt), here.d);
  if (kFirst) hit = _mm256_and_si256(hit, _mm256_set_epi64x(-1, -1, ~0xFFll, 0));
  const __m256i zero = _mm256_setzero_si256();
  // Luma bytes: the odd byte's result where it stops, else the even byte's; blendv looks at the
  // top bit of each byte, so the odd byte's stop is moved down. Chroma bytes end up 0 by soft.
  const __m256i evenWins = _mm256_and_si256(hit, _mm256_cmpgt_epi16(even, zero));
  const __m256i oddWins = _mm256_cmpgt_epi16(odd, zero);
  return _mm256_and_si256(_mm256_blendv_epi8(evenWins, oddWins, _mm256_srai_epi16(hit, 8)),
                          rule.soft);
}

void motion_mode6_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  if (rowSize < 112) {
    motion_mode6_yuy2_c(prev, cur, mask, rowSize, strength);
    return;
  }
  if (strength > 255) {
    // No byte stops the scan before the row's end.
    for (int i = 0; i < rowSize; ++i) mask[i] = 0;
    Mode6LastStop(prev, cur, mask, rowSize, strength);
    return;
  }
  const Mode6Rule rule{_mm256_set1_epi8(static_cast<char>(ClampInt(strength, 0, 255))),
                       _mm256_set1_epi16(250)};
  // Blocks of 32 bytes cover the outputs 0 .. rowSize - 10, whose stops are the interior ones
  // (bytes 9 .. rowSize - 9). F of the block after the one being written is formed a step
  // ahead, which keeps the chain from the loads to the store short.
  Mode6Block here = Mode6Terms(DiffAt(prev, cur, 0));
  Mode6Block after = Mode6Terms(DiffAt(prev, cur, 32));
  __m256i fHere = Mode6Sum(here.p, after.p);
  __m256i fBefore = _mm256_setzero_si256();
  __m256i eBefore = _mm256_setzero_si256();
  auto step = [&](bool first, int x) {
    const Mode6Block next = Mode6Terms(DiffAt(prev, cur, x + 64));
    const __m256i fAfter = Mode6Sum(after.p, next.p);
    Store(mask + x, first ? Mode6Words<true>(rule, here, fHere, fBefore, eBefore, after.e)
                          : Mode6Words<false>(rule, here, fHere, fBefore, eBefore, after.e));
    eBefore = here.e;
    fBefore = fHere;
    here = after;
    fHere = fAfter;
    after = next;
  };
  step(true, 0);
  int x = 32;
  for (; x + 96 <= rowSize; x += 32) step(false, x);
  if (x + 64 <= rowSize) {
    Store(mask + x, Mode6Words<false>(rule, here, fHere, fBefore, eBefore, after.e));
    x += 32;
  }
  // The last outputs once more: a block ending at rowSize - 9, with the block before it for
  // context and the bytes after it (up to the row's end) shifted down from the row's last 32;
  // and what lies between, as a block with whole blocks on either side.
  const int last = rowSize - 40;
  if (x < last) {
    const int at = last - 32;
    const Mode6Block before = Mode6Terms(DiffAt(prev, cur, at - 32));
    const Mode6Block block = Mode6Terms(DiffAt(prev, cur, at));
    const Mode6Block next = Mode6Terms(DiffAt(prev, cur, last));
    Store(mask + at, Mode6Words<false>(rule, block, Mode6Sum(block.p, next.p),
                                       Mode6Sum(before.p, block.p), before.e, next.e));
  }
  {
    const Mode6Block before = Mode6Terms(DiffAt(prev, cur, last - 32));
    const Mode6Block block = Mode6Terms(DiffAt(prev, cur, last));
    const __m256i end = DiffAt(prev, cur, rowSize - 32);
    const Mode6Block next = Mode6Terms(
        _mm256_alignr_epi8(_mm256_setzero_si256(), _mm256_permute2x128_si256(end, end, 0x81), 8));
    Store(mask + last, Mode6Words<false>(rule, block, Mode6Sum(block.p, next.p),
                                         Mode6Sum(before.p, block.p), before.e, next.e));
  }
  for (int i = rowSize - 8; i < rowSize; ++i) mask[i] = 0;
  Mode6LastStop(prev, cur, mask, rowSize, strength);
}

void InitDifferenceModesAvx2(MotionKernels& table) {
  table.difference[0] = motion_mode1_yuy2_avx2;
  table.difference[1] = motion_mode2_yuy2_avx2;
  table.difference[2] = motion_mode3_yuy2_avx2;
  table.difference[3] = motion_mode4_yuy2_avx2;
  table.difference[4] = motion_mode5_yuy2_avx2;
  table.difference[5] = motion_mode6_yuy2_avx2;
}

}  // namespace velmor::motion
