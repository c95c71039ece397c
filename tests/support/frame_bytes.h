// SPDX-License-Identifier: MIT
// Reading a frame's visible bytes (row size bytes per row, no pitch padding) for comparisons.
#pragma once

#include <cstring>
#include <vector>

#include "plugin/avisynth.h"

namespace velmor::testing {

inline std::vector<unsigned char> PackedBytes(const PVideoFrame& frame) {
  const int rowSize = frame->GetRowSize();
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rowSize) *
                                   static_cast<std::size_t>(frame->GetHeight()));
  for (int y = 0; y < frame->GetHeight(); ++y) {
    std::memcpy(bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowSize),
                frame->GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(),
                static_cast<std::size_t>(rowSize));
  }
  return bytes;
}

}  // namespace velmor::testing
