// AVX2 differencing modes; each gives exactly the bytes of its scalar function in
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
#include <immintrin.h>

#include "motion_mask/kernels.h"
#include "motion_mask/x86/row_pieces.h"

namespace velmor::motion {
namespace {

using namespace pieces;

inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
inline void Store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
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

template <bool kFlipBit1>
void WindowSumRow(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                  int strength) {
  // Sums run from 0 to 1020, so a threshold clamped to -1 .. 1020 decides alike.
  const __m256i threshold = _mm256_set1_epi16(static_cast<short>(ClampInt(strength, -1, 1020)));
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  const __m256i flip = _mm256_set1_epi8(kFlipBit1 ? 2 : 0);
  int x = 0;
  for (; x + 44 <= rowSize; x += 32) {
    __m256i sum = _mm256_setzero_si256();
    for (int k = 0; k <= 12; k += 4) {
      sum = _mm256_add_epi16(
          sum, _mm256_and_si256(_mm256_xor_si256(DiffAt(prev, cur, x + k), flip), luma));
    }
    Store(mask + x, _mm256_and_si256(_mm256_cmpgt_epi16(sum, threshold), luma));
  }
  // A window only looks right and counts what lies past the row's end the same way from any
  // start, so the scalar function finishes the row from x.
  if (kFlipBit1) {
    motion_mode3_yuy2_c(prev + x, cur + x, mask + x, rowSize - x, strength);
  } else {
    motion_mode2_yuy2_c(prev + x, cur + x, mask + x, rowSize - x, strength);
  }
}

inline __m256i BroadcastLastPerLane(__m256i p) {
  const __m256i t = _mm256_shufflehi_epi16(p, 0xFF);
  return _mm256_unpackhi_epi64(t, t);
}

// The exclusive prefix sums E of the 16 differences in d (16-bit lanes), continued from carry
// (broadcast); sums wrap modulo 2^16, which is exact for the differences taken from them.
inline __m256i PrefixExclusive(__m256i d, __m256i carry, __m256i& nextCarry) {
  __m256i p = _mm256_add_epi16(d, _mm256_slli_si256(d, 2));
  p = _mm256_add_epi16(p, _mm256_slli_si256(p, 4));
  p = _mm256_add_epi16(p, _mm256_slli_si256(p, 8));
  const __m256i lowTotal = BroadcastLastPerLane(p);
  p = _mm256_add_epi16(p, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
  p = _mm256_add_epi16(p, carry);  // inclusive sums
  const __m256i last = BroadcastLastPerLane(p);
  nextCarry = _mm256_permute2x128_si256(last, last, 0x11);
  return _mm256_sub_epi16(p, d);
}

inline __m256i Diff16At(const uint8_t* prev, const uint8_t* cur, int x) {
  const __m128i a = Load16(prev + x);
  const __m128i b = Load16(cur + x);
  return _mm256_cvtepu8_epi16(_mm_sub_epi8(_mm_max_epu8(a, b), _mm_min_epu8(a, b)));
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
  // Groups before the first have no word of their own to give: count them as moving.
  __m256i movedBefore = _mm256_set1_epi32(-1);
  int x = 0;
  for (; x + 36 <= rowSize; x += 32) {
    const __m256i s = _mm256_add_epi32(_mm256_and_si256(DiffAt(prev, cur, x), leftLuma),
                                       _mm256_and_si256(DiffAt(prev, cur, x + 4), leftLuma));
    const __m256i moved = _mm256_cmpgt_epi32(s, threshold);
    // moved(g - 2) for the eight groups: the last two of the previous block, six from here.
    const __m256i joined = _mm256_permute2x128_si256(movedBefore, moved, 0x21);
    const __m256i moved2 = _mm256_alignr_epi8(moved, joined, 8);
    Store(mask + x, _mm256_or_si256(_mm256_and_si256(moved, both),
                                    _mm256_andnot_si256(_mm256_or_si256(moved, moved2), right)));
    movedBefore = moved;
  }
  for (; x + 4 <= rowSize; x += 4) Mode4Group(prev, cur, mask, rowSize, strength, x);
  for (; x < rowSize; ++x) mask[x] = 0;
}

void motion_mode5_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  for (int i = 0; i < rowSize && i < 16; ++i) mask[i] = 0;
  const __m256i threshold = _mm256_set1_epi16(static_cast<short>(ClampInt(strength, -1, 1020)));
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  const __m256i seven = _mm256_set1_epi8(7);
  const __m256i ten = _mm256_set1_epi8(10);
  const __m256i soft = _mm256_set1_epi16(250);
  int p = 16;
  for (; p + 36 <= rowSize; p += 32) {
    __m256i sum = _mm256_setzero_si256();
    for (int k = 16; k >= 4; k -= 4) {
      const __m256i d = DiffAt(prev, cur, p - k);
      // Differences below 7 count 0: keep d where max(d, 7) == d.
      const __m256i counted = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(d, seven), d), d);
      sum = _mm256_add_epi16(sum, _mm256_and_si256(counted, luma));
    }
    const __m256i edge = GreaterU8(AbsDiffU8(Load(prev + p), Load(prev + p + 4)), ten);
    const __m256i marked = _mm256_or_si256(_mm256_cmpgt_epi16(sum, threshold), edge);
    Store(mask + p, _mm256_and_si256(marked, soft));
  }
  for (; p + 1 < rowSize; p += 2) Mode5Target(prev, cur, mask, rowSize, strength, p);
}

void motion_mode6_yuy2_avx2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                            int strength) {
  if (rowSize < 48) {
    motion_mode6_yuy2_c(prev, cur, mask, rowSize, strength);
    return;
  }
  // A byte stops the scan when d >= strength, i.e. d > strength - 1 with d in 0 .. 255.
  const __m256i hitThreshold = _mm256_set1_epi16(
      static_cast<short>(strength <= 0 ? -1 : (strength > 256 ? 255 : strength - 1)));
  const __m256i soft = _mm256_set1_epi32(250);

  // Blocks of 16 bytes, 16-bit lanes. A block's bytes are written from E of the block, the half
  // block before it and the half block after it. Bytes 0 to 8 are never a stop.
  __m256i carry = _mm256_setzero_si256();
  __m256i dCur = Diff16At(prev, cur, 0);
  __m256i eCur = PrefixExclusive(dCur, carry, carry);
  __m256i ePrev = _mm256_setzero_si256();
  __m256i stopsAllowed = _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  int x = 0;
  for (; x + 32 <= rowSize; x += 16) {
    const __m256i dNext = Diff16At(prev, cur, x + 16);
    const __m256i eNext = PrefixExclusive(dNext, carry, carry);
    const __m256i eBefore = _mm256_permute2x128_si256(ePrev, eCur, 0x21);
    const __m256i eAfter = _mm256_permute2x128_si256(eCur, eNext, 0x21);
    const __m256i balance =
        _mm256_sub_epi16(_mm256_add_epi16(eCur, eCur), _mm256_add_epi16(eBefore, eAfter));
    const __m256i hit = _mm256_and_si256(_mm256_cmpgt_epi16(dCur, hitThreshold), stopsAllowed);
    const __m256i wins = _mm256_and_si256(hit, _mm256_cmpgt_epi16(balance, _mm256_setzero_si256()));
    // Byte o (even lane) takes the odd lane's result when o + 1 stops, else its own.
    const __m256i word = _mm256_or_si256(_mm256_srli_epi32(wins, 16),
                                         _mm256_andnot_si256(_mm256_srli_epi32(hit, 16), wins));
    const __m256i bytes = _mm256_and_si256(word, soft);
    Store16(mask + x,
            _mm_packus_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
    stopsAllowed = _mm256_set1_epi8(-1);
    ePrev = eCur;
    eCur = eNext;
    dCur = dNext;
  }
  for (int i = x; i < rowSize; ++i) mask[i] = 0;
  for (; x + 1 <= rowSize - 9; x += 2) mask[x] = Mode6Interior(prev, cur, strength, x);
  Mode6LastStop(prev, cur, mask, rowSize, strength);
}

}  // namespace velmor::motion
