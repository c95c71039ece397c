// SPDX-License-Identifier: MIT
#include "simd/cpu_levels.h"

namespace velmor::cpu {

const Level* FindLevel(const char* name, std::size_t length) {
  for (const Level& level : kLevels) {
    std::size_t i = 0;
    for (; i < length && level.name[i] != '\0'; ++i) {
      const char c =
          name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      if (c != level.name[i]) break;
    }
    // Both must end together: "sse" stops at i = 3 with '2' still left in the level's name, and
    // "sse2x" stops at the terminator with i short of length.
    if (i == length && level.name[i] == '\0') return &level;
  }
  return nullptr;
}

}  // namespace velmor::cpu
