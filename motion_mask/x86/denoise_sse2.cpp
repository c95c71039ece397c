// SSE2 5 x 5 majority vote; gives exactly the bytes of denoise5x5_yuy2_c (denoise.cpp):
//   out luma(y, j) = 255 when luma(y, j) != 0 and sum over rows y - 2 .. y + 2 and pixels
//   j - 2 .. j + 2 (cut at the frame) of sample(r, i) > 3060, else 0; chroma bytes 0;
//   sample = luma | chroma << 8 read as signed 16-bit.
// The sums are separable: a running column sum per pixel over the five rows (one row added and
// one taken off per output row), then five neighbouring column sums, with zero columns standing
// for those past either side. Columns live in a bounded stack tile, a vertical strip of the frame
// at a time, so nothing is allocated. Unaligned loads and stores only.
//
// Every mask the modes write has chroma bytes of 0, so samples are 0 .. 255, a column of five
// is at most 1275 and a window of 25 at most 6375: the common path keeps its sums in 16 bits,
// eight pixels a vector. The first row holding a non-zero chroma byte sends the rest of the
// strip to the 32-bit path, which rebuilds its columns from the rows around it.
#include <emmintrin.h>

#include "motion_mask/kernels.h"

namespace velmor::motion {
namespace {

constexpr int kStrip = 4096;  // pixels per strip; 16 KiB of 32-bit column sums
constexpr int kVoteThreshold = 3060;

inline int Sample(const uint8_t* row, int j) {
  return static_cast<int16_t>(static_cast<uint16_t>(row[2 * j] | (row[2 * j + 1] << 8)));
}

inline __m128i Load(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void Store(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// col[i] += sign * sample of pixel i of row, for i in [lo, hi).
template <bool kAdd>
void Accumulate(int32_t* col, const uint8_t* row, int lo, int hi) {
  int i = lo;
  for (; i + 8 <= hi; i += 8) {
    const __m128i s = Load(row + 2 * i);
    const __m128i a = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
    const __m128i b = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    const __m128i c0 = Load(col + i);
    const __m128i c1 = Load(col + i + 4);
    Store(col + i, kAdd ? _mm_add_epi32(c0, a) : _mm_sub_epi32(c0, a));
    Store(col + i + 4, kAdd ? _mm_add_epi32(c1, b) : _mm_sub_epi32(c1, b));
  }
  for (; i < hi; ++i) col[i] += kAdd ? Sample(row, i) : -Sample(row, i);
}

inline __m128i Window5(const int32_t* col) {
  return _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(Load(col - 2), Load(col - 1)),
                                     _mm_add_epi32(Load(col + 1), Load(col + 2))),
                       Load(col));
}

// One output row of the strip: pixels [0, n) at in/out (already offset to the strip).
void VoteRow(const int32_t* col, const uint8_t* in, uint8_t* out, int n) {
  const __m128i threshold = _mm_set1_epi32(kVoteThreshold);
  const __m128i luma = _mm_set1_epi16(0x00FF);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_cmpgt_epi32(Window5(col + i), threshold);
    const __m128i b = _mm_cmpgt_epi32(Window5(col + i + 4), threshold);
    const __m128i enough = _mm_packs_epi32(a, b);
    const __m128i unmarked =
        _mm_cmpeq_epi16(_mm_and_si128(Load(in + 2 * i), luma), _mm_setzero_si128());
    Store(out + 2 * i, _mm_andnot_si128(unmarked, _mm_and_si128(enough, luma)));
  }
  for (; i < n; ++i) {
    const int sum = col[i - 2] + col[i - 1] + col[i] + col[i + 1] + col[i + 2];
    out[2 * i] = (in[2 * i] != 0 && sum > kVoteThreshold) ? 0xFF : 0x00;
    out[2 * i + 1] = 0x00;
  }
}

// Rows y0 .. height - 1 of the strip of n pixels at mask/denoised (offset to the strip), whose
// columns lo .. hi - 1 (relative, cut at the frame) take part.
void WideStrip(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
               std::ptrdiff_t denoisedPitch, int height, int n, int lo, int hi, int y0) {
  int32_t tile[kStrip + 8];
  int32_t* col = tile + 2;  // col[-2] .. col[kStrip + 5]
  for (int i = -2; i < n + 2; ++i) col[i] = 0;
  for (int r = y0 >= 2 ? y0 - 2 : 0; r <= y0 + 2 && r < height; ++r) {
    Accumulate<true>(col, mask + r * maskPitch, lo, hi);
  }
  for (int y = y0; y < height; ++y) {
    if (y > y0) {
      if (y + 2 < height) Accumulate<true>(col, mask + (y + 2) * maskPitch, lo, hi);
      if (y >= 3) Accumulate<false>(col, mask + (y - 3) * maskPitch, lo, hi);
    }
    VoteRow(col, mask + y * maskPitch, denoised + y * denoisedPitch, n);
  }
}

// --- 16-bit columns: chroma bytes 0 -------------------------------------------------------------

// col[i] += sample i of incoming - sample i of leaving, for i in [lo, hi); either row may be
// absent. Returns false, with col unusable, when a sample of incoming has a non-zero chroma byte
// (leaving rows were checked when they came in).
template <bool kIn, bool kOut>
int UpdateNarrowColumns(int16_t* col, const uint8_t* incoming, const uint8_t* leaving, int from,
                        int to) {
  int chroma = 0;
  for (int i = from; i < to; ++i) {
    int c = col[i];
    if (kIn) {
      chroma |= incoming[2 * i + 1];
      c += incoming[2 * i];
    }
    if (kOut) c -= leaving[2 * i];
    col[i] = static_cast<int16_t>(c);
  }
  return chroma;
}

template <bool kIn, bool kOut>
bool UpdateNarrowAs(int16_t* col, const uint8_t* incoming, const uint8_t* leaving, int lo, int hi) {
  // The vector part starts at column 0, where col is aligned.
  int i = lo < 0 ? (hi < 0 ? hi : 0) : lo;
  int chroma = UpdateNarrowColumns<kIn, kOut>(col, incoming, leaving, lo, i);
  __m128i seen = _mm_setzero_si128();
  for (; i + 8 <= hi; i += 8) {
    __m128i c = Load(col + i);
    if (kIn) {
      const __m128i added = Load(incoming + 2 * i);
      seen = _mm_or_si128(seen, added);
      c = _mm_add_epi16(c, added);
    }
    if (kOut) c = _mm_sub_epi16(c, Load(leaving + 2 * i));
    Store(col + i, c);
  }
  chroma |= UpdateNarrowColumns<kIn, kOut>(col, incoming, leaving, i, hi);
  // Chroma bytes all 0: the odd bytes of seen compare equal to 0.
  const int zeroBytes = _mm_movemask_epi8(_mm_cmpeq_epi8(seen, _mm_setzero_si128()));
  return chroma == 0 && (zeroBytes & 0xAAAA) == 0xAAAA;
}

bool UpdateNarrow(int16_t* col, const uint8_t* incoming, const uint8_t* leaving, int lo, int hi) {
  if (incoming != nullptr) {
    return leaving != nullptr ? UpdateNarrowAs<true, true>(col, incoming, leaving, lo, hi)
                              : UpdateNarrowAs<true, false>(col, incoming, leaving, lo, hi);
  }
  return leaving != nullptr ? UpdateNarrowAs<false, true>(col, incoming, leaving, lo, hi) : true;
}

void VoteRowNarrow(const int16_t* col, const uint8_t* in, uint8_t* out, int n) {
  const __m128i threshold = _mm_set1_epi16(kVoteThreshold);
  const __m128i luma = _mm_set1_epi16(0x00FF);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i sum =
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(Load(col + i - 2), Load(col + i - 1)),
                                    _mm_add_epi16(Load(col + i + 1), Load(col + i + 2))),
                      Load(col + i));
    // Chroma is 0 here, so a sample is marked exactly when it is non-zero.
    const __m128i unmarked = _mm_cmpeq_epi16(Load(in + 2 * i), _mm_setzero_si128());
    Store(out + 2 * i,
          _mm_andnot_si128(unmarked, _mm_and_si128(_mm_cmpgt_epi16(sum, threshold), luma)));
  }
  for (; i < n; ++i) {
    const int sum = col[i - 2] + col[i - 1] + col[i] + col[i + 1] + col[i + 2];
    out[2 * i] = (in[2 * i] != 0 && sum > kVoteThreshold) ? 0xFF : 0x00;
    out[2 * i + 1] = 0x00;
  }
}

// As WideStrip from row 0, while every sample is at most 255. Returns the first row it did not
// vote: height when done, else the row whose neighbourhood brought in a non-zero chroma byte.
int NarrowStrip(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                std::ptrdiff_t denoisedPitch, int height, int n, int lo, int hi) {
  alignas(16) int16_t tile[kStrip + 16];
  int16_t* col = tile + 8;  // col[-8] .. col[kStrip + 7]
  for (int i = -2; i < n + 2; ++i) col[i] = 0;
  for (int r = 0; r <= 2 && r < height; ++r) {
    if (!UpdateNarrow(col, mask + r * maskPitch, nullptr, lo, hi)) return 0;
  }
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      const uint8_t* incoming = y + 2 < height ? mask + (y + 2) * maskPitch : nullptr;
      const uint8_t* leaving = y >= 3 ? mask + (y - 3) * maskPitch : nullptr;
      if (!UpdateNarrow(col, incoming, leaving, lo, hi)) return y;
    }
    VoteRowNarrow(col, mask + y * maskPitch, denoised + y * denoisedPitch, n);
  }
  return height;
}

}  // namespace

void denoise5x5_yuy2_sse2(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                          std::ptrdiff_t denoisedPitch, int rowSize, int height) {
  const int width = rowSize / 2;
  if (width <= 0 || height <= 0) return;
  for (int j0 = 0; j0 < width; j0 += kStrip) {
    const int n = width - j0 < kStrip ? width - j0 : kStrip;
    // Columns of the strip and two on each side, cut at the frame; the rest stay 0.
    const int lo = j0 >= 2 ? -2 : -j0;
    const int hi = width - j0 >= n + 2 ? n + 2 : width - j0;
    const uint8_t* stripMask = mask + 2 * j0;
    uint8_t* stripOut = denoised + 2 * j0;
    const int y = NarrowStrip(stripMask, maskPitch, stripOut, denoisedPitch, height, n, lo, hi);
    if (y < height) WideStrip(stripMask, maskPitch, stripOut, denoisedPitch, height, n, lo, hi, y);
  }
}

void InitDenoiseSse2(MotionKernels& table) {
  table.denoise = denoise5x5_yuy2_sse2;
}

}  // namespace velmor::motion
