#include "simd/cpu_levels.h"

#include <cctype>

#include "plugin/avisynth.h"

namespace velmor::cpu {

#if defined(VELMOR_X86_KERNELS)
constexpr bool kSse2Built = true;
#else
constexpr bool kSse2Built = false;
#endif
#if defined(VELMOR_AVX2_KERNELS)
constexpr bool kAvx2Built = true;
#else
constexpr bool kAvx2Built = false;
#endif

const std::array<Level, kLevelCount>& Levels() {
  // A cap at the top level keeps everything below it too (SSSE3 and SSE4.1 come with AVX2).
  static constexpr std::array<Level, kLevelCount> levels{{
      {LevelId::kC, "c", 0, 0, true},
      {LevelId::kSse2, "sse2", CPUF_SSE2, CPUF_SSE2, kSse2Built},
      {LevelId::kAvx2, "avx2", CPUF_SSE2 | CPUF_AVX2,
       CPUF_SSE2 | CPUF_SSSE3 | CPUF_SSE4_1 | CPUF_AVX2, kAvx2Built},
  }};
  return levels;
}

const Level& LevelOf(LevelId id) {
  return Levels()[IndexOf(id)];
}

const Level* FindLevel(std::string_view name) {
  for (const Level& level : Levels()) {
    const std::string_view own = level.name;
    if (own.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < own.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == own[i];
    }
    if (same) return &level;
  }
  return nullptr;
}

bool Runs(const Level& level, long cpuFlags) {
  return level.built && (cpuFlags & level.required) == level.required;
}

const Level& HighestLevel(long cpuFlags) {
  const Level* best = &Levels()[0];
  for (const Level& level : Levels()) {
    if (Runs(level, cpuFlags)) best = &level;
  }
  return *best;
}

}  // namespace velmor::cpu
