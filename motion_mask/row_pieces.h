// SPDX-License-Identifier: MIT
// Scalar pieces of the differencing modes, for the row ends that the vector loops of the SIMD
// variants leave over. They compute the same values as the scalar functions in
// difference_modes.cpp, one position at a time.
//
// Everything here has internal linkage (static), so each instruction-set unit gets its own copy
// built with its own flags and no copy can stand in for another at link time. For the same
// reason the SIMD units use no standard-library templates.
#pragma once

#include <cstdint>

namespace velmor::motion::pieces {

static inline int AbsDiff(int a, int b) {
  return a > b ? a - b : b - a;
}

// |prev[i] - cur[i]| of bytes widened to int.
static inline int Diff(const uint8_t* prev, const uint8_t* cur, int i) {
  return AbsDiff(prev[i], cur[i]);
}

static inline int ClampInt(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

static inline void PutWord(uint8_t* p, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  p[0] = b0;
  p[1] = b1;
  p[2] = b2;
  p[3] = b3;
}

// Mode 4: whether group x (its first byte) moves: the left luma differences of x and x + 4 (0
// past the row) add up to more than strength.
static inline bool Mode4Moving(const uint8_t* prev, const uint8_t* cur, int rowSize, int strength,
                               int x) {
  const int next = x + 4 < rowSize ? Diff(prev, cur, x + 4) : 0;
  return Diff(prev, cur, x) + next > strength;
}

// Mode 4: the final word of group x: both pixels when it moves, else the right pixel when the
// group two to the left is still, else 0.
static inline void Mode4Group(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                              int strength, int x) {
  if (Mode4Moving(prev, cur, rowSize, strength, x)) {
    PutWord(mask + x, 255, 0, 255, 0);
  } else if (x >= 8 && !Mode4Moving(prev, cur, rowSize, strength, x - 8)) {
    PutWord(mask + x, 0, 0, 255, 0);
  } else {
    PutWord(mask + x, 0, 0, 0, 0);
  }
}

// Mode 5: target byte p (even, 16 <= p, p + 1 < rowSize) and the chroma byte after it.
static inline void Mode5Target(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                               int strength, int p) {
  int s = 0;
  for (int k = 16; k >= 4; k -= 4) {
    const int d = Diff(prev, cur, p - k);
    s += d >= 7 ? d : 0;
  }
  const bool edge = p + 4 < rowSize && AbsDiff(prev[p], prev[p + 4]) > 10;
  mask[p] = (s > strength || edge) ? 250 : 0;
  mask[p + 1] = 0;
}

// Mode 6: the last stop of a row (rowSize > 16): the first byte from rowSize - 8 on that reaches
// strength, or rowSize. Its word goes over bytes the interior left 0.
static inline void Mode6LastStop(const uint8_t* prev, const uint8_t* cur, uint8_t* mask,
                                 int rowSize, int strength) {
  int x = rowSize - 8;
  while (x < rowSize && Diff(prev, cur, x) < strength) ++x;
  int left = 0;
  int right = 0;
  for (int i = x - 8; i < x; ++i) left += Diff(prev, cur, i);
  for (int i = x; i < x + 8 && i < rowSize; ++i) right += Diff(prev, cur, i);
  const int evenX = x & ~1;
  const int offset = evenX < rowSize - 4 ? evenX : rowSize - 4;
  PutWord(mask + offset, left > right ? 250 : 0, 0, 0, 0);
}

}  // namespace velmor::motion::pieces
