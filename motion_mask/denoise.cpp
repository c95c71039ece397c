// SPDX-License-Identifier: MIT
// The 5 x 5 majority vote. A pixel's sample is its luma byte and the chroma byte after it read
// as one signed 16-bit little-endian value. A marked pixel (luma byte non-zero) survives when the
// samples of its neighbourhood, cut to the frame, add up to more than 3060 (12 x 255): at least
// 13 marks. Survivors become 255; everything else, unmarked pixels included, becomes 0.
#include <algorithm>

#include "motion_mask/kernels.h"

namespace velmor::motion {
namespace {

constexpr int kVoteThreshold = 3060;

inline int Sample(const uint8_t* row, int x) {
  return static_cast<int16_t>(static_cast<uint16_t>(row[x] | (row[x + 1] << 8)));
}

}  // namespace

void denoise5x5_rows_yuy2_c(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                            std::ptrdiff_t denoisedPitch, int rowSize, int height, int firstRow,
                            int endRow) {
  for (int y = std::max(firstRow, 0); y < std::min(endRow, height); ++y) {
    const uint8_t* maskRow = mask + y * maskPitch;
    uint8_t* outRow = denoised + y * denoisedPitch;
    const int top = std::max(y - 2, 0);
    const int bottom = std::min(y + 2, height - 1);
    for (int x = 0; x + 1 < rowSize; x += 2) {
      bool keep = false;
      if (maskRow[x] != 0) {
        const int left = std::max(x - 4, 0);
        const int right = std::min(x + 4, rowSize - 2);
        int sum = 0;
        for (int r = top; r <= bottom; ++r) {
          const uint8_t* row = mask + r * maskPitch;
          for (int c = left; c <= right; c += 2) sum += Sample(row, c);
        }
        keep = sum > kVoteThreshold;
      }
      outRow[x] = keep ? 0xFF : 0x00;
      outRow[x + 1] = 0x00;
    }
  }
}

void denoise5x5_yuy2_c(const uint8_t* mask, std::ptrdiff_t maskPitch, uint8_t* denoised,
                       std::ptrdiff_t denoisedPitch, int rowSize, int height) {
  denoise5x5_rows_yuy2_c(mask, maskPitch, denoised, denoisedPitch, rowSize, height, 0, height);
}

}  // namespace velmor::motion
