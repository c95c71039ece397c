// SSE2 merge rules; each gives exactly the bytes of its scalar function in merge.cpp:
//   masked_mix_yuy2_sse2 = masked_mix_yuy2_c: per 32-bit group, mask 0x000000FF takes the left
//   luma from the overlay, 0x00FF0000 the right luma, both with chroma floor((base + overlay) / 2);
//   0x00FF00FF takes the whole overlay group; any other word keeps the base group;
//   masked_mix_rgb32_sse2 = masked_mix_rgb32_c: a non-zero mask word takes the overlay pixel.
// Four words at a time; a word the rule keeps is stored back unchanged, which gives the same
// bytes. Unaligned loads and stores only, nothing outside bytes 0 .. rowSize - 1.
#include <emmintrin.h>

#include "masked_mix/kernels.h"

namespace velmor::mix {
namespace {

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// where ? a : b, lane by lane (where is all ones or all zeros per lane).
inline __m128i Select(__m128i where, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(where, a), _mm_andnot_si128(where, b));
}

inline __m128i MergeYuy2(__m128i c, __m128i d, __m128i m) {
  const __m128i leftMark = _mm_set1_epi32(0x000000FF);
  const __m128i rightMark = _mm_set1_epi32(0x00FF0000);
  const __m128i bothMark = _mm_set1_epi32(0x00FF00FF);
  const __m128i chromaHigh = _mm_set1_epi32(0x7F007F00);
  const __m128i chromaLow = _mm_set1_epi32(0x01000100);
  const __m128i isLeft = _mm_cmpeq_epi32(m, leftMark);
  const __m128i isRight = _mm_cmpeq_epi32(m, rightMark);
  const __m128i isBoth = _mm_cmpeq_epi32(m, bothMark);
  // Both chroma bytes averaged and rounded down, luma bytes 0.
  const __m128i chroma =
      _mm_add_epi32(_mm_add_epi32(_mm_and_si128(_mm_srli_epi32(c, 1), chromaHigh),
                                  _mm_and_si128(_mm_srli_epi32(d, 1), chromaHigh)),
                    _mm_and_si128(_mm_and_si128(c, d), chromaLow));
  // One luma from the overlay: the left one for a left mark, else the right one.
  const __m128i fromOverlay = Select(isLeft, leftMark, rightMark);
  const __m128i half = _mm_or_si128(chroma, Select(fromOverlay, d, _mm_and_si128(c, bothMark)));
  return Select(isBoth, d, Select(_mm_or_si128(isLeft, isRight), half, c));
}

}  // namespace

void masked_mix_yuy2_sse2(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize) {
  int x = 0;
  for (; x + 16 <= rowSize; x += 16) {
    Store(base + x, MergeYuy2(Load(base + x), Load(overlay + x), Load(mask + x)));
  }
  masked_mix_yuy2_c(base + x, overlay + x, mask + x, rowSize - x);
}

void masked_mix_rgb32_sse2(uint8_t* base, const uint8_t* overlay, const uint8_t* mask,
                           int rowSize) {
  int x = 0;
  for (; x + 16 <= rowSize; x += 16) {
    const __m128i keep = _mm_cmpeq_epi32(Load(mask + x), _mm_setzero_si128());
    Store(base + x, Select(keep, Load(base + x), Load(overlay + x)));
  }
  masked_mix_rgb32_c(base + x, overlay + x, mask + x, rowSize - x);
}

void InitMergeSse2(MixKernels& table) {
  table.yuy2 = masked_mix_yuy2_sse2;
  table.rgb32 = masked_mix_rgb32_sse2;
}

}  // namespace velmor::mix
