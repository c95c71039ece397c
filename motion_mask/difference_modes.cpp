// SPDX-License-Identifier: MIT
// The six differencing modes, one row at a time. Bytes are unsigned; a difference is taken
// between bytes widened to int; every comparison with strength is signed and strict.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "motion_mask/kernels.h"

namespace velmor::motion {
namespace {

constexpr uint8_t kMark = 255;      // modes 1 to 3 and the vote
constexpr uint8_t kSoftMark = 250;  // modes 5 and 6

inline int Difference(const uint8_t* prev, const uint8_t* cur, int i) {
  return std::abs(static_cast<int>(prev[i]) - static_cast<int>(cur[i]));
}

inline void StoreWord(uint8_t* p, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  p[0] = b0;
  p[1] = b1;
  p[2] = b2;
  p[3] = b3;
}

}  // namespace

// Mode 1: a pixel is marked when its own luma difference exceeds strength.
void motion_mode1_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  for (int x = 0; x + 1 < rowSize; x += 2) {
    mask[x] = Difference(prev, cur, x) > strength ? kMark : 0;
    mask[x + 1] = 0;
  }
}

// Modes 2 and 3 sum four like luma samples: the pixel and the pixels 2, 4 and 6 to its right.
// A sample past the row's end counts as unchanged (its term is that of a difference of 0).
template <bool kFlipBit1>
static void WindowSumRow(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  constexpr int kUnchangedTerm = kFlipBit1 ? 2 : 0;
  for (int x = 0; x + 1 < rowSize; x += 2) {
    int sum = 0;
    for (int k = 0; k <= 12; k += 4) {
      if (x + k < rowSize) {
        const int d = Difference(prev, cur, x + k);
        sum += kFlipBit1 ? (d ^ 2) : d;
      } else {
        sum += kUnchangedTerm;
      }
    }
    mask[x] = sum > strength ? kMark : 0;
    mask[x + 1] = 0;
  }
}

void motion_mode2_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  WindowSumRow<false>(prev, cur, mask, rowSize, strength);
}

void motion_mode3_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  WindowSumRow<true>(prev, cur, mask, rowSize, strength);
}

// Mode 4: per group g, s = the left luma difference of g plus that of g + 1 (0 past the row).
// s > strength marks both pixels of g; otherwise the right pixel of g + 2 is marked, which a
// later group's own test may overwrite. The row starts cleared, so what no group writes is 0.
void motion_mode4_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  std::memset(mask, 0, static_cast<std::size_t>(std::max(rowSize, 0)));
  for (int x = 0; x + 4 <= rowSize; x += 4) {
    const int next = x + 4 < rowSize ? Difference(prev, cur, x + 4) : 0;
    const int s = Difference(prev, cur, x) + next;
    if (s > strength) {
      StoreWord(mask + x, kMark, 0, kMark, 0);
    } else if (x + 8 + 4 <= rowSize) {
      StoreWord(mask + x + 8, 0, 0, kMark, 0);
    }
  }
}

// Mode 5: the target p = x + 16 gets 250 when the four like lumas before it (x, x + 4, x + 8,
// x + 12) moved by a sum above strength, counting only differences of 7 or more, or when the
// previous frame steps by more than 10 from p to p + 4. The edge test is not met where p + 4 is
// past the row. Bytes 0 to 15 are no target and stay 0.
void motion_mode5_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  std::memset(mask, 0, static_cast<std::size_t>(std::min(std::max(rowSize, 0), 16)));
  for (int x = 0; x + 16 + 1 < rowSize; x += 2) {
    const int p = x + 16;
    int s = 0;
    for (int k = 0; k <= 12; k += 4) {
      const int d = Difference(prev, cur, x + k);
      s += d >= 7 ? d : 0;
    }
    const bool edge =
        p + 4 < rowSize && std::abs(static_cast<int>(prev[p]) - static_cast<int>(prev[p + 4])) > 10;
    mask[p] = (s > strength || edge) ? kSoftMark : 0;
    mask[p + 1] = 0;
  }
}

// Mode 6: a cursor scans every byte from 9 on for one whose difference is at least strength.
// At each stop x (9 <= x <= rowSize) the differences of bytes x - 8 .. x - 1 (left) and
// x .. x + 7 (right, 0 past the row) are summed; the word (250 if left > right, else 0), 0, 0, 0
// goes to the even offset at or below x, kept inside the row. Later words overwrite earlier
// ones; the row starts cleared.
void motion_mode6_yuy2_c(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                         int strength) {
  std::memset(mask, 0, static_cast<std::size_t>(std::max(rowSize, 0)));
  int x = 8;
  while (x < rowSize - 8) {
    ++x;
    while (x < rowSize && Difference(prev, cur, x) < strength) ++x;
    int left = 0;
    int right = 0;
    for (int i = x - 8; i < x; ++i) left += Difference(prev, cur, i);
    for (int i = x; i < x + 8 && i < rowSize; ++i) right += Difference(prev, cur, i);
    const int offset = std::min(x & ~1, rowSize - 4);
    StoreWord(mask + offset, left > right ? kSoftMark : 0, 0, 0, 0);
  }
}

}  // namespace velmor::motion
