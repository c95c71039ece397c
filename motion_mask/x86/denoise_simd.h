// The 5 x 5 majority vote over a vector backend V (simd/x86/sse2.h, avx2.h) of W = V::kBytes
// bytes; gives exactly the bytes of denoise5x5_yuy2_c (denoise.cpp):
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
// W / 2 pixels a vector. The first row holding a non-zero chroma byte sends the rest of the
// strip to the 32-bit path, which rebuilds its columns from the rows around it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_mask/kernels.h"

namespace velmor::motion {
namespace {

constexpr int kStrip = 4096;  // pixels per strip; 16 KiB of 32-bit column sums
constexpr int kVoteThreshold = 3060;

inline int Sample(const uint8_t* row, int j) {
  return static_cast<int16_t>(static_cast<uint16_t>(row[2 * j] | (row[2 * j + 1] << 8)));
}

// The vote of pixel i from its column sums, in scalar, for the strip's last pixels.
template <typename Column>
void VotePixel(const Column* col, const uint8_t* in, uint8_t* out, int i) {
  const int sum = col[i - 2] + col[i - 1] + col[i] + col[i + 1] + col[i + 2];
  out[2 * i] = (in[2 * i] != 0 && sum > kVoteThreshold) ? 0xFF : 0x00;
  out[2 * i + 1] = 0x00;
}

template <typename V>
struct Denoise {
  using Vec = typename V::Vec;
  static constexpr int kPixels = V::kBytes / 2;  // pixels of one vector of samples
  static constexpr int kWords = V::kBytes / 4;   // 32-bit column sums in one vector

  // --- 32-bit columns: any samples --------------------------------------------------------------

  // col[i] += sign * sample of pixel i of row, for i in [lo, hi).
  template <bool kAdd>
  static void Accumulate(int32_t* col, const uint8_t* row, int lo, int hi) {
    int i = lo;
    for (; i + kPixels <= hi; i += kPixels) {
      Vec a;
      Vec b;
      V::WidenS16(row + 2 * i, a, b);
      const Vec c0 = V::Load(col + i);
      const Vec c1 = V::Load(col + i + kWords);
      V::Store(col + i, kAdd ? V::Add32(c0, a) : V::Sub32(c0, a));
      V::Store(col + i + kWords, kAdd ? V::Add32(c1, b) : V::Sub32(c1, b));
    }
    for (; i < hi; ++i) col[i] += kAdd ? Sample(row, i) : -Sample(row, i);
  }

  static Vec Window5(const int32_t* col) {
    return V::Add32(V::Add32(V::Add32(V::Load(col - 2), V::Load(col - 1)),
                             V::Add32(V::Load(col + 1), V::Load(col + 2))),
                    V::Load(col));
  }

  // One output row of the strip: pixels [0, n) at in/out (already offset to the strip).
  static void VoteRow(const int32_t* col, const uint8_t* in, uint8_t* out, int n) {
    const Vec threshold = V::Set32(kVoteThreshold);
    const Vec luma = V::Set16(0x00FF);
    int i = 0;
    for (; i + kPixels <= n; i += kPixels) {
      const Vec a = V::CmpGt32(Window5(col + i), threshold);
      const Vec b = V::CmpGt32(Window5(col + i + kWords), threshold);
      const Vec enough = V::PackS32(a, b);
      const Vec unmarked = V::CmpEq16(V::And(V::Load(in + 2 * i), luma), V::Zero());
      V::Store(out + 2 * i, V::AndNot(unmarked, V::And(enough, luma)));
    }
    for (; i < n; ++i) VotePixel(col, in, out, i);
  }

  // Rows y0 .. height - 1 of the strip of n pixels at mask/denoised (offset to the strip), whose
  // columns lo .. hi - 1 (relative, cut at the frame) take part.
  static void WideStrip(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                        std::ptrdiff_t denoisedPitch, int height, int n, int lo, int hi, int y0) {
    int32_t tile[kStrip + 2 * kPixels];
    int32_t* col = tile + 2;  // col[-2] .. col[kStrip + 2 * kPixels - 3]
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

  // --- 16-bit columns: chroma bytes 0 -----------------------------------------------------------

  // col[i] += sample i of incoming - sample i of leaving, for i in [from, to); either row may be
  // absent. Returns the chroma bytes of incoming or-ed together (leaving rows were checked when
  // they came in).
  template <bool kIn, bool kOut>
  static int UpdateNarrowColumns(int16_t* col, const uint8_t* incoming, const uint8_t* leaving,
                                 int from, int to) {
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

  // false, with col unusable, when a sample of incoming has a non-zero chroma byte.
  template <bool kIn, bool kOut>
  static bool UpdateNarrowAs(int16_t* col, const uint8_t* incoming, const uint8_t* leaving, int lo,
                             int hi) {
    // The vector part starts at column 0, a vector boundary of the tile.
    int i = lo < 0 ? (hi < 0 ? hi : 0) : lo;
    int chroma = UpdateNarrowColumns<kIn, kOut>(col, incoming, leaving, lo, i);
    Vec seen = V::Zero();
    for (; i + kPixels <= hi; i += kPixels) {
      Vec c = V::Load(col + i);
      if (kIn) {
        const Vec added = V::Load(incoming + 2 * i);
        seen = V::Or(seen, added);
        c = V::Add16(c, added);
      }
      if (kOut) c = V::Sub16(c, V::Load(leaving + 2 * i));
      V::Store(col + i, c);
    }
    chroma |= UpdateNarrowColumns<kIn, kOut>(col, incoming, leaving, i, hi);
    return chroma == 0 && V::OddBytesZero(seen);
  }

  static bool UpdateNarrow(int16_t* col, const uint8_t* incoming, const uint8_t* leaving, int lo,
                           int hi) {
    if (incoming != nullptr) {
      return leaving != nullptr ? UpdateNarrowAs<true, true>(col, incoming, leaving, lo, hi)
                                : UpdateNarrowAs<true, false>(col, incoming, leaving, lo, hi);
    }
    return leaving != nullptr ? UpdateNarrowAs<false, true>(col, incoming, leaving, lo, hi) : true;
  }

  // Column sums are loaded a vector at a time and their neighbours shifted in from the vectors
  // on either side, rather than loaded at five offsets; col[-kPixels .. n + 2 kPixels - 1] exist.
  static void VoteRowNarrow(const int16_t* col, const uint8_t* in, uint8_t* out, int n) {
    const Vec threshold = V::Set16(kVoteThreshold);
    const Vec luma = V::Set16(0x00FF);
    Vec before = V::Load(col - kPixels);
    Vec here = V::Load(col);
    int i = 0;
    for (; i + kPixels <= n; i += kPixels) {
      const Vec after = V::Load(col + i + kPixels);
      const Vec sum = V::Add16(V::Add16(V::Add16(V::template ShiftIn<V::kBytes - 4>(before, here),
                                                 V::template ShiftIn<V::kBytes - 2>(before, here)),
                                        V::Add16(V::template ShiftIn<2>(here, after),
                                                 V::template ShiftIn<4>(here, after))),
                               here);
      // Chroma is 0 here, so a sample is marked exactly when it is non-zero.
      const Vec unmarked = V::CmpEq16(V::Load(in + 2 * i), V::Zero());
      V::Store(out + 2 * i, V::AndNot(unmarked, V::And(V::CmpGt16(sum, threshold), luma)));
      before = here;
      here = after;
    }
    for (; i < n; ++i) VotePixel(col, in, out, i);
  }

  // As WideStrip from row 0, while every sample is at most 255. Returns the first row it did not
  // vote: height when done, else the row whose neighbourhood brought in a non-zero chroma byte.
  static int NarrowStrip(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                         std::ptrdiff_t denoisedPitch, int height, int n, int lo, int hi) {
    alignas(V::kBytes) int16_t tile[kStrip + 4 * kPixels];
    int16_t* col = tile + kPixels;  // col[-kPixels] .. col[kStrip + 3 kPixels - 1]
    for (int i = -kPixels; i < n + 2 * kPixels; ++i) col[i] = 0;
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

  static void Plane(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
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
      if (y < height) {
        WideStrip(stripMask, maskPitch, stripOut, denoisedPitch, height, n, lo, hi, y);
      }
    }
  }

  static void Override(MotionKernels& table) { table.denoise = Plane; }
};

}  // namespace
}  // namespace velmor::motion
