// SPDX-License-Identifier: MIT
// Which pixels of a mask frame are marked, read exactly as MaskedMix reads its mask, so that a
// count or a highlight shows what a merge under that mask takes from its overlay.
//
// YUY2: each 4-byte group (Y0 U Y1 V) is one little-endian word; 0x000000FF marks the left
// pixel, 0x00FF0000 the right one and 0x00FF00FF both. Any other word marks neither, so a luma
// of 250 (modes 5 and 6 before the vote) or a non-zero chroma byte marks nothing.
// RGB32: a pixel whose four bytes are not all zero is marked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/avisynth.h"

namespace velmor::host {

inline uint32_t MaskWord(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Pixel x of a mask row of the given pixel type (YUY2 or RGB32).
inline bool MarkedPixel(const unsigned char* row, int x, bool yuy2) {
  if (!yuy2) return MaskWord(row + static_cast<std::ptrdiff_t>(x) * 4) != 0;
  const uint32_t word = MaskWord(row + static_cast<std::ptrdiff_t>(x / 2) * 4);
  return word == 0x00FF00FFu || word == (x % 2 == 0 ? 0x000000FFu : 0x00FF0000u);
}

// The marked pixels among the first width pixels of every row of a mask frame.
inline long long MarkedPixels(const VideoFrame& mask, int width, bool yuy2) {
  long long marked = 0;
  const unsigned char* row = mask.GetReadPtr();
  for (int y = 0; y < mask.GetHeight(); ++y, row += mask.GetPitch()) {
    if (yuy2) {
      for (int x = 0; x + 1 < width; x += 2) {
        const uint32_t word = MaskWord(row + static_cast<std::ptrdiff_t>(x) * 2);
        marked += word == 0x00FF00FFu ? 2 : (word == 0x000000FFu || word == 0x00FF0000u) ? 1 : 0;
      }
    } else {
      for (int x = 0; x < width; ++x) marked += MarkedPixel(row, x, false);
    }
  }
  return marked;
}

}  // namespace velmor::host
