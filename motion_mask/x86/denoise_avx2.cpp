// AVX2 5 x 5 majority vote; gives exactly the bytes of denoise5x5_yuy2_c (denoise.cpp):
//   out luma(y, j) = 255 when luma(y, j) != 0 and sum over rows y - 2 .. y + 2 and pixels
//   j - 2 .. j + 2 (cut at the frame) of sample(r, i) > 3060, else 0; chroma bytes 0;
//   sample = luma | chroma << 8 read as signed 16-bit.
// The sums are separable: a running column sum per pixel over the five rows (one row added and
// one taken off per output row), then five neighbouring column sums, with zero columns standing
// for those past either side. Columns live in a bounded stack tile, a vertical strip of the frame
// at a time, so nothing is allocated. Unaligned loads and stores only.
#include <immintrin.h>

#include "motion_mask/kernels.h"

namespace velmor::motion {
namespace {

constexpr int kStrip = 2048;  // pixels per strip; 8 KiB of column sums
constexpr int kVoteThreshold = 3060;

inline int Sample(const uint8_t* row, int j) {
  return static_cast<int16_t>(static_cast<uint16_t>(row[2 * j] | (row[2 * j + 1] << 8)));
}

inline __m128i Load16(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline __m256i Load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
inline void Store(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

// col[i] += sign * sample of pixel i of row, for i in [lo, hi).
template <bool kAdd>
void Accumulate(int32_t* col, const uint8_t* row, int lo, int hi) {
  int i = lo;
  for (; i + 16 <= hi; i += 16) {
    const __m256i a = _mm256_cvtepi16_epi32(Load16(row + 2 * i));
    const __m256i b = _mm256_cvtepi16_epi32(Load16(row + 2 * i + 16));
    const __m256i c0 = Load(col + i);
    const __m256i c1 = Load(col + i + 8);
    Store(col + i, kAdd ? _mm256_add_epi32(c0, a) : _mm256_sub_epi32(c0, a));
    Store(col + i + 8, kAdd ? _mm256_add_epi32(c1, b) : _mm256_sub_epi32(c1, b));
  }
  for (; i < hi; ++i) col[i] += kAdd ? Sample(row, i) : -Sample(row, i);
}

inline __m256i Window5(const int32_t* col) {
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(Load(col - 2), Load(col - 1)),
                                           _mm256_add_epi32(Load(col + 1), Load(col + 2))),
                          Load(col));
}

// One output row of the strip: pixels [0, n) at in/out (already offset to the strip).
void VoteRow(const int32_t* col, const uint8_t* in, uint8_t* out, int n) {
  const __m256i threshold = _mm256_set1_epi32(kVoteThreshold);
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_cmpgt_epi32(Window5(col + i), threshold);
    const __m256i b = _mm256_cmpgt_epi32(Window5(col + i + 8), threshold);
    // packs works per 128-bit lane; put the four quarters back in pixel order.
    const __m256i enough = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    const __m256i unmarked =
        _mm256_cmpeq_epi16(_mm256_and_si256(Load(in + 2 * i), luma), _mm256_setzero_si256());
    Store(out + 2 * i, _mm256_andnot_si256(unmarked, _mm256_and_si256(enough, luma)));
  }
  for (; i < n; ++i) {
    const int sum = col[i - 2] + col[i - 1] + col[i] + col[i + 1] + col[i + 2];
    out[2 * i] = (in[2 * i] != 0 && sum > kVoteThreshold) ? 0xFF : 0x00;
    out[2 * i + 1] = 0x00;
  }
}

}  // namespace

void denoise5x5_yuy2_avx2(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                          std::ptrdiff_t denoisedPitch, int rowSize, int height) {
  const int width = rowSize / 2;
  if (width <= 0 || height <= 0) return;
  int32_t tile[kStrip + 16];
  int32_t* col = tile + 2;  // col[-2] .. col[kStrip + 13]
  for (int j0 = 0; j0 < width; j0 += kStrip) {
    const int n = width - j0 < kStrip ? width - j0 : kStrip;
    // Columns of the strip and two on each side, cut at the frame; the rest stay 0.
    const int lo = j0 >= 2 ? -2 : -j0;
    const int hi = width - j0 >= n + 2 ? n + 2 : width - j0;
    for (int i = -2; i < n + 2; ++i) col[i] = 0;
    for (int r = 0; r <= 2 && r < height; ++r) {
      Accumulate<true>(col, mask + r * maskPitch + 2 * j0, lo, hi);
    }
    for (int y = 0; y < height; ++y) {
      if (y > 0) {
        if (y + 2 < height) Accumulate<true>(col, mask + (y + 2) * maskPitch + 2 * j0, lo, hi);
        if (y >= 3) Accumulate<false>(col, mask + (y - 3) * maskPitch + 2 * j0, lo, hi);
      }
      VoteRow(col, mask + y * maskPitch + 2 * j0, denoised + y * denoisedPitch + 2 * j0, n);
    }
  }
}

}  // namespace velmor::motion
