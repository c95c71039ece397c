// SPDX-License-Identifier: MIT
// The CPU levels the kernels are built for, lowest first, and the flags that name this CPU's
// features: the one list the host, the kernel tables, the tests, the fuzzers and the benchmarks
// share. The plug-in interface's CPUF_* values are these flags, bit for bit (plugin/cpu_flags.h
// checks it), so what a host's GetCPUFlags reports goes to the kernel selectors as it is.
//
// A new level needs its entry here, its inits in each family's table (null
// until the family has kernels for it) and, for the host's cap, a value of host::CpuLevel,
// which the host checks against this list when it is built.
//
// The plug-in's MSVC-mode build has no C++ library beyond a few stand-ins (msvc/include) and no
// runtime support for static constructors or guarded statics: what the plug-in links of this
// is constant data and plain functions.
#pragma once

#include <atomic>
#include <cstddef>

namespace velmor::cpu {

// A CPU's features, one bit each.
inline constexpr long kFlagSse2 = 0x0001;
inline constexpr long kFlagSsse3 = 0x0002;
inline constexpr long kFlagSse41 = 0x0004;
inline constexpr long kFlagAvx2 = 0x0008;
inline constexpr long kFlagNeon = 0x0010;  // AArch64 Advanced SIMD

// One order for every machine: a CPU has either the x86 levels or the AArch64 one, never both,
// so neon above avx2 only means that each builds on the scalar level alone.
enum class LevelId { kC, kSse2, kAvx2, kNeon };
inline constexpr int kLevelCount = 4;

// A level's place in Levels() and in the tables built per level.
constexpr std::size_t IndexOf(LevelId id) {
  return static_cast<std::size_t>(id);
}

struct Level {
  LevelId id;
  const char* name;  // "c", "sse2", "avx2", "neon": VELMOR_CPU, --cpu and the tables say this
  long required;     // the flags a CPU needs to run this level's kernels
  long kept;         // the flags a cap at this level still reports
  bool built;        // this build holds kernels for the level
};

#if defined(VELMOR_X86_KERNELS)
inline constexpr bool kSse2Built = true;
#else
inline constexpr bool kSse2Built = false;
#endif
#if defined(VELMOR_AVX2_KERNELS)
inline constexpr bool kAvx2Built = true;
#else
inline constexpr bool kAvx2Built = false;
#endif
#if defined(VELMOR_NEON_KERNELS)
inline constexpr bool kNeonBuilt = true;
#else
inline constexpr bool kNeonBuilt = false;
#endif

// A cap at the top level keeps everything below it too (SSSE3 and SSE4.1 come with AVX2).
inline constexpr Level kLevels[kLevelCount] = {
    {LevelId::kC, "c", 0, 0, true},
    {LevelId::kSse2, "sse2", kFlagSse2, kFlagSse2, kSse2Built},
    {LevelId::kAvx2, "avx2", kFlagSse2 | kFlagAvx2, kFlagSse2 | kFlagSsse3 | kFlagSse41 | kFlagAvx2,
     kAvx2Built},
    {LevelId::kNeon, "neon", kFlagNeon, kFlagNeon, kNeonBuilt},
};

constexpr const Level (&Levels())[kLevelCount] {
  return kLevels;
}
constexpr const Level& LevelOf(LevelId id) {
  return kLevels[IndexOf(id)];
}

// By name (length bytes at name), ignoring case; null if none.
const Level* FindLevel(const char* name, std::size_t length);

// The flags of the processor this runs on (in a unit of its own: the plug-in, which takes
// its flags from the host, does not link it).
long DetectCpuFlags();

// Whether a CPU reporting cpuFlags runs the level's kernels, and this build has them.
constexpr bool Runs(const Level& level, long cpuFlags) {
  return level.built && (cpuFlags & level.required) == level.required;
}
// The highest level that runs under cpuFlags (the scalar level at worst).
constexpr const Level& HighestLevel(long cpuFlags) {
  const Level* best = &kLevels[0];
  for (const Level& level : kLevels) {
    if (Runs(level, cpuFlags)) best = &level;
  }
  return *best;
}

// A family's inits, one per level in the order of Levels(); null where the level has no kernels
// of the family (or the build has none for it).
template <typename Table>
struct LevelInits {
  void (*init[kLevelCount])(Table&);
};

// A kernel table for the level top: the scalar table, then each built level up to top whose
// features top has too (sse2 under avx2, nothing x86 under neon) overriding the slots it
// implements. Named after the highest such level it reached.
template <typename Table>
Table BuildTable(const Table& scalar, const LevelInits<Table>& inits, LevelId top) {
  Table table = scalar;
  const long topRequired = LevelOf(top).required;
  for (const Level& level : kLevels) {
    if (IndexOf(level.id) > IndexOf(top)) break;
    if (!level.built || (level.required & topRequired) != level.required) continue;
    if (const auto init = inits.init[IndexOf(level.id)]) init(table);
    table.name = level.name;
  }
  return table;
}

// A family's table for every level, built on the first call from any thread (the others wait
// for it) and kept for the process; constant-initialised, so it needs no static constructor.
template <typename Table>
class LevelTables {
 public:
  constexpr LevelTables() = default;
  LevelTables(const LevelTables&) = delete;
  LevelTables& operator=(const LevelTables&) = delete;

  const Table& For(const Table& scalar, const LevelInits<Table>& inits, LevelId level) {
    if (state_.load() < kBuilt) {
      if (state_.fetch_add(1) == 0) {
        for (const Level& each : kLevels) {
          tables_[IndexOf(each.id)] = BuildTable(scalar, inits, each.id);
        }
        state_.fetch_add(kBuilt);
      } else {
        while (state_.load() < kBuilt) {
        }
      }
    }
    return tables_[IndexOf(level)];
  }

 private:
  // Callers before the tables are done count up from 0; the builder then adds kBuilt.
  static constexpr int kBuilt = 1 << 24;
  Table tables_[kLevelCount]{};
  std::atomic<int> state_{0};
};

}  // namespace velmor::cpu

// An instruction set's init where this build has its units, else nullptr: for the inits of a
// family, in the order of Levels().
#if defined(VELMOR_X86_KERNELS)
#define VELMOR_SSE2_INIT(init) init
#else
#define VELMOR_SSE2_INIT(init) nullptr
#endif
#if defined(VELMOR_AVX2_KERNELS)
#define VELMOR_AVX2_INIT(init) init
#else
#define VELMOR_AVX2_INIT(init) nullptr
#endif
#if defined(VELMOR_NEON_KERNELS)
#define VELMOR_NEON_INIT(init) init
#else
#define VELMOR_NEON_INIT(init) nullptr
#endif
