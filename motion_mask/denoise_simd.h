// SPDX-License-Identifier: MIT
// The 5 x 5 majority vote over a vector backend V (simd/x86/sse2.h, avx2.h, simd/aarch64/neon.h) of
// W = V::kBytes bytes; gives exactly the bytes of denoise5x5_yuy2_c and denoise5x5_rows_yuy2_c
// (denoise.cpp):
//   out luma(y, j) = 255 when luma(y, j) != 0 and sum over rows y - 2 .. y + 2 and pixels
//   j - 2 .. j + 2 (cut at the frame) of sample(r, i) > 3060, else 0; chroma bytes 0;
//   sample = luma | chroma << 8 read as signed 16-bit.
// The sums are separable: a running column sum per pixel over the five rows (one row added and
// one taken off per output row), then five neighbouring column sums, with zero columns standing
// for those past either side. Columns live in bounded stack tiles, a vertical strip of the frame
// at a time, so nothing is allocated. Unaligned loads and stores only.
//
// The masks the modes write hold samples of 0, 250 and 255 only. While every sample is 0 or
// 236 .. 255, k marks add up to 236 k .. 255 k, which is above 3060 exactly when k >= 13: the
// common path counts marks instead, one byte per pixel and W pixels a vector, over a ring of the
// five rows' marks. A mark is stored as 0xFF (-1 as a signed byte), the same mask the vote's
// final AND takes, so a column count holds minus its marks (-5 .. 0) and five of them -25 .. 0. The
// first row holding any other sample sends the rest of the strip to the general path, which keeps
// 32-bit sums and rebuilds its columns from the rows around it. Bands of rows (denoiseRows) come
// from the differencing modes, whose samples all count: their samples are not looked at for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_mask/kernels.h"

namespace velmor::motion {
namespace {

constexpr int kStrip = 4096;  // pixels per strip; 16 KiB of 32-bit column sums
constexpr int kVoteThreshold = 3060;
constexpr int kVoteMarks = 12;         // marks a kept pixel's neighbourhood must exceed
constexpr int kLowestCountable = 236;  // the smallest non-zero sample counted as one mark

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
  static constexpr int kCounts = V::kBytes;      // pixels of one vector of marks or counts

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

  // Rows y0 .. yEnd - 1 of the strip of n pixels at mask/denoised (offset to the strip, row 0 of
  // a frame of height rows), whose columns lo .. hi - 1 (relative, cut at the frame) take part.
  static void WideStrip(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                        std::ptrdiff_t denoisedPitch, int height, int n, int lo, int hi, int y0,
                        int yEnd) {
    int32_t tile[kStrip + 2 * kPixels];
    int32_t* col = tile + 2;  // col[-2] .. col[kStrip + 2 * kPixels - 3]
    for (int i = -2; i < n + 2; ++i) col[i] = 0;
    for (int r = y0 >= 2 ? y0 - 2 : 0; r <= y0 + 2 && r < height; ++r) {
      Accumulate<true>(col, mask + r * maskPitch, lo, hi);
    }
    for (int y = y0; y < yEnd; ++y) {
      if (y > y0) {
        if (y + 2 < height) Accumulate<true>(col, mask + (y + 2) * maskPitch, lo, hi);
        if (y >= 3) Accumulate<false>(col, mask + (y - 3) * maskPitch, lo, hi);
      }
      VoteRow(col, mask + y * maskPitch, denoised + y * denoisedPitch, n);
    }
  }

  // --- Byte counts: samples of 0 and 236 .. 255 -------------------------------------------------

  // Whether a pixel's sample can be counted as a mark or none.
  static bool Countable(const uint8_t* row, int i) {
    return row[2 * i + 1] == 0 && (row[2 * i] == 0 || row[2 * i] >= kLowestCountable);
  }

  // The marks (0xFF or 0) of row's pixels [lo, hi) into marks, and count[i] -= one for a mark
  // coming in and += one for a mark in leaving[i] (leaving absent: nothing taken off). false, with
  // everything unusable, when a sample of row is not countable; kChecked false: every sample is
  // known to be, and none is looked at for it.
  template <bool kOut, bool kChecked>
  static bool CountIn(uint8_t* count, uint8_t* marks, const uint8_t* row, const uint8_t* leaving,
                      int lo, int hi) {
    // Packed to bytes, a lane with chroma 0 is its luma: luma + 20 wraps to 0 .. 20 exactly for
    // 0 and 236 .. 255. Lanes with chroma are caught by the odd bytes seen. A countable luma is a
    // mark exactly when it is negative as a signed byte.
    const Vec shift = V::Set8(256 - kLowestCountable);
    const Vec zero = V::Zero();
    Vec chroma = V::Zero();
    Vec shifted = V::Zero();
    int i = lo;
    for (; i + kCounts <= hi; i += kCounts) {
      const Vec a = V::Load(row + 2 * i);
      const Vec b = V::Load(row + 2 * i + V::kBytes);
      const Vec luma = V::PackU16(a, b);
      if constexpr (kChecked) {
        chroma = V::Or(chroma, V::Or(a, b));
        shifted = V::MaxU8(shifted, V::Add8(luma, shift));
      }
      // leaving may be marks itself (the ring slot being reused): it is read first.
      const Vec m = V::CmpGt8(zero, luma);
      Vec c = V::Add8(V::Load(count + i), m);
      if (kOut) c = V::Sub8(c, V::Load(leaving + i));
      V::Store(marks + i, m);
      V::Store(count + i, c);
    }
    bool countable = true;
    for (; i < hi; ++i) {
      if constexpr (kChecked) countable = countable && Countable(row, i);
      const uint8_t m = row[2 * i] != 0 ? 0xFF : 0;
      count[i] = static_cast<uint8_t>(count[i] + m - (kOut ? leaving[i] : 0));
      marks[i] = m;
    }
    if constexpr (!kChecked) return true;
    return countable && V::OddBytesZero(chroma) &&
           !V::AnyNonZero(V::SubSatU8(shifted, V::Set8(256 - kLowestCountable)));
  }

  // count[i] -= leaving[i] (one back for each mark), for a row leaving with none coming in (the
  // frame's last rows).
  static void CountOut(uint8_t* count, const uint8_t* leaving, int lo, int hi) {
    int i = lo;
    for (; i + kCounts <= hi; i += kCounts) {
      V::Store(count + i, V::Sub8(V::Load(count + i), V::Load(leaving + i)));
    }
    for (; i < hi; ++i) count[i] = static_cast<uint8_t>(count[i] - leaving[i]);
  }

  // One output row from the column counts and the row's own marks: pixels [0, n). The five counts
  // add up to minus the marks around the pixel: more than 12 marks is a sum below -12.
  static void VoteCounts(const uint8_t* count, const uint8_t* marks, uint8_t* out, int n) {
    const Vec enough = V::Set8(-kVoteMarks);
    int i = 0;
    for (; i + kCounts <= n; i += kCounts) {
      const Vec sum = V::Add8(V::Add8(V::Add8(V::Load(count + i - 2), V::Load(count + i - 1)),
                                      V::Add8(V::Load(count + i + 1), V::Load(count + i + 2))),
                              V::Load(count + i));
      const Vec keep = V::And(V::Load(marks + i), V::CmpGt8(enough, sum));
      Vec low;
      Vec high;
      V::SpreadBytes16(keep, low, high);
      V::Store(out + 2 * i, low);
      V::Store(out + 2 * i + V::kBytes, high);
    }
    for (; i < n; ++i) {
      const int sum = static_cast<int8_t>(static_cast<uint8_t>(
          count[i - 2] + count[i - 1] + count[i] + count[i + 1] + count[i + 2]));
      out[2 * i] = (marks[i] != 0 && -sum > kVoteMarks) ? 0xFF : 0x00;
      out[2 * i + 1] = 0x00;
    }
  }

  // As WideStrip, while every sample is countable. Returns the first row it did not vote: yEnd
  // when done, else the row whose neighbourhood brought in a sample that is not (never when
  // kChecked is false).
  template <bool kChecked>
  static int CountStrip(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                        std::ptrdiff_t denoisedPitch, int height, int n, int lo, int hi, int y0,
                        int yEnd) {
    constexpr int kPad = kCounts;  // room for a vector's reach on either side
    constexpr int kRowLength = kStrip + 2 * kPad + kCounts;
    uint8_t countTile[kRowLength];
    uint8_t ringTile[5][kRowLength];
    uint8_t* count = countTile + kPad;  // count[-kPad] .. count[kStrip + kPad + kCounts - 1]
    uint8_t* ring[5];
    for (int k = 0; k < 5; ++k) ring[k] = ringTile[k] + kPad;
    for (int i = -kPad; i < n + kPad; ++i) count[i] = 0;
    const int top = y0 >= 2 ? y0 - 2 : 0;
    for (int r = top; r <= y0 + 2 && r < height; ++r) {
      if (!CountIn<false, kChecked>(count, ring[r % 5], mask + r * maskPitch, nullptr, lo, hi)) {
        return y0;
      }
    }
    for (int y = y0; y < yEnd; ++y) {
      if (y > y0) {
        // Row y - 3 came in with the first rows or on an earlier step: y - 3 >= top.
        const int incoming = y + 2;
        if (incoming < height) {
          uint8_t* slot = ring[incoming % 5];  // row y - 3's slot, read before it is written
          const uint8_t* leaving = y >= 3 ? slot : nullptr;
          const uint8_t* row = mask + incoming * maskPitch;
          const bool countable = leaving != nullptr
                                     ? CountIn<true, kChecked>(count, slot, row, leaving, lo, hi)
                                     : CountIn<false, kChecked>(count, slot, row, nullptr, lo, hi);
          if (!countable) return y;
        } else if (y >= 3) {
          CountOut(count, ring[(y - 3) % 5], lo, hi);
        }
      }
      VoteCounts(count, ring[y % 5], denoised + y * denoisedPitch, n);
    }
    return yEnd;
  }

  // kChecked false: the rows are known to hold countable samples only, as a differencing mode
  // writes them (DenoiseRowsFn).
  template <bool kChecked>
  static void Rows(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                   std::ptrdiff_t denoisedPitch, int rowSize, int height, int firstRow,
                   int endRow) {
    const int width = rowSize / 2;
    if (firstRow < 0) firstRow = 0;
    if (endRow > height) endRow = height;
    if (width <= 0 || firstRow >= endRow) return;
    for (int j0 = 0; j0 < width; j0 += kStrip) {
      const int n = width - j0 < kStrip ? width - j0 : kStrip;
      // Columns of the strip and two on each side, cut at the frame; the rest stay 0.
      const int lo = j0 >= 2 ? -2 : -j0;
      const int hi = width - j0 >= n + 2 ? n + 2 : width - j0;
      const uint8_t* stripMask = mask + 2 * j0;
      uint8_t* stripOut = denoised + 2 * j0;
      const int y = CountStrip<kChecked>(stripMask, maskPitch, stripOut, denoisedPitch, height, n,
                                         lo, hi, firstRow, endRow);
      if (kChecked && y < endRow) {  // CountStrip<false> votes every row
        WideStrip(stripMask, maskPitch, stripOut, denoisedPitch, height, n, lo, hi, y, endRow);
      }
    }
  }

  static void Plane(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                    std::ptrdiff_t denoisedPitch, int rowSize, int height) {
    Rows<true>(mask, maskPitch, denoised, denoisedPitch, rowSize, height, 0, height);
  }

  static void Override(MotionKernels& table) {
    table.denoise = Plane;
    table.denoiseRows = Rows<false>;
  }
};

}  // namespace
}  // namespace velmor::motion
