// AVX2 merge rules; each gives exactly the bytes of its scalar function in merge.cpp:
//   masked_mix_yuy2_avx2 = masked_mix_yuy2_c: per 32-bit group, mask 0x000000FF takes the left
//   luma from the overlay, 0x00FF0000 the right luma, both with chroma floor((base + overlay) / 2);
//   0x00FF00FF takes the whole overlay group; any other word keeps the base group;
//   masked_mix_rgb32_avx2 = masked_mix_rgb32_c: a non-zero mask word takes the overlay pixel.
// Eight words at a time; a word the rule keeps is stored back unchanged, which gives the same
// bytes. Unaligned loads and stores only, nothing outside bytes 0 .. rowSize - 1.
#include <immintrin.h>

#include "masked_mix/kernels.h"

namespace velmor::mix {
namespace {

inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// where ? a : b, lane by lane (where is all ones or all zeros per lane).
inline __m256i Select(__m256i where, __m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_and_si256(where, a), _mm256_andnot_si256(where, b));
}

// A recognised mask word is itself the byte selector of its lumas (FF where the overlay's luma
// goes); its chroma bytes come from the overlay for both pixels, else are the rounded-down mean
// avg(c, d) - ((c ^ d) & 1). blendv picks by the top bit of each selector byte.
inline __m256i MergeYuy2(__m256i c, __m256i d, __m256i m) {
  const __m256i isBoth = _mm256_cmpeq_epi32(m, _mm256_set1_epi32(0x00FF00FF));
  const __m256i recognised =
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(m, _mm256_set1_epi32(0x000000FF)),
                                      _mm256_cmpeq_epi32(m, _mm256_set1_epi32(0x00FF0000))),
                      isBoth);
  const __m256i mean = _mm256_sub_epi8(
      _mm256_avg_epu8(c, d), _mm256_and_si256(_mm256_xor_si256(c, d), _mm256_set1_epi8(1)));
  const __m256i chroma = _mm256_blendv_epi8(mean, d, isBoth);
  const __m256i luma = _mm256_blendv_epi8(c, d, m);
  const __m256i lumaBytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i merged = _mm256_blendv_epi8(chroma, luma, lumaBytes);
  return _mm256_blendv_epi8(c, merged, recognised);
}

}  // namespace

void masked_mix_yuy2_avx2(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize) {
  int x = 0;
  for (; x + 32 <= rowSize; x += 32) {
    Store(base + x, MergeYuy2(Load(base + x), Load(overlay + x), Load(mask + x)));
  }
  masked_mix_yuy2_c(base + x, overlay + x, mask + x, rowSize - x);
}

void masked_mix_rgb32_avx2(uint8_t* base, const uint8_t* overlay, const uint8_t* mask,
                           int rowSize) {
  int x = 0;
  for (; x + 32 <= rowSize; x += 32) {
    const __m256i keep = _mm256_cmpeq_epi32(Load(mask + x), _mm256_setzero_si256());
    Store(base + x, Select(keep, Load(base + x), Load(overlay + x)));
  }
  masked_mix_rgb32_c(base + x, overlay + x, mask + x, rowSize - x);
}

void InitMergeAvx2(MixKernels& table) {
  table.yuy2 = masked_mix_yuy2_avx2;
  table.rgb32 = masked_mix_rgb32_avx2;
}

}  // namespace velmor::mix
