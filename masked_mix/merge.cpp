// SPDX-License-Identifier: MIT
// The two merge rules, one row at a time. Words are read and written as little-endian 32-bit
// values; a word the rule leaves as it is is not stored.
#include <cstring>

#include "masked_mix/kernels.h"

namespace velmor::mix {
namespace {

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void StoreWord(uint8_t* p, uint32_t w) {
  std::memcpy(p, &w, sizeof w);
}

}  // namespace

void masked_mix_yuy2_c(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize) {
  for (int x = 0; x + 4 <= rowSize; x += 4) {
    const uint32_t m = LoadWord(mask + x);
    if (m != 0x000000FFu && m != 0x00FF0000u && m != 0x00FF00FFu) continue;
    StoreWord(base + x, MergeYuy2Word(LoadWord(base + x), LoadWord(overlay + x), m));
  }
}

void masked_mix_rgb32_c(uint8_t* base, const uint8_t* overlay, const uint8_t* mask, int rowSize) {
  for (int x = 0; x + 4 <= rowSize; x += 4) {
    if (LoadWord(mask + x) != 0) StoreWord(base + x, LoadWord(overlay + x));
  }
}

}  // namespace velmor::mix
