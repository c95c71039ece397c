// The CPU levels the kernels are built for, lowest first, and this CPU's features as the host's
// CPU flags (CPUF_*): the one list the host, the kernel tables, the tests, the fuzzers and the
// benchmarks share. A new level needs its entry here, its inits in each family's table (null
// until the family has kernels for it) and, for the host's cap, a value of host::CpuLevel,
// which the host checks against this list when it is built.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velmor::cpu {

enum class LevelId { kC, kSse2, kAvx2 };
inline constexpr int kLevelCount = 3;

// A level's place in Levels() and in the tables built per level.
constexpr std::size_t IndexOf(LevelId id) {
  return static_cast<std::size_t>(id);
}

struct Level {
  LevelId id;
  const char* name;  // "c", "sse2", "avx2": VELMOR_CPU, --cpu and the kernel tables say this
  long required;     // the CPUF_* flags a CPU needs to run this level's kernels
  long kept;         // the CPUF_* flags a cap at this level still reports
  bool built;        // this build holds kernels for the level
};

const std::array<Level, kLevelCount>& Levels();
const Level& LevelOf(LevelId id);
const Level* FindLevel(std::string_view name);  // by name, ignoring case; null if none

// The CPUF_* flags of the processor this runs on.
long DetectCpuFlags();

// Whether a CPU reporting cpuFlags runs the level's kernels, and this build has them.
bool Runs(const Level& level, long cpuFlags);
// The highest level that runs under cpuFlags (the scalar level at worst).
const Level& HighestLevel(long cpuFlags);

// A kernel table for the level top: the scalar table, then each built level up to top
// overriding the slots it implements (a null init overrides nothing). Named after the highest
// built level it reached.
template <typename Table>
Table BuildTable(const Table& scalar, const std::array<void (*)(Table&), kLevelCount>& inits,
                 LevelId top) {
  Table table = scalar;
  for (const Level& level : Levels()) {
    if (IndexOf(level.id) > IndexOf(top)) break;
    if (!level.built) continue;
    if (const auto init = inits[IndexOf(level.id)]) init(table);
    table.name = level.name;
  }
  return table;
}

// The tables of every level, tables[level] = BuildTable(scalar, inits, level), for a selector
// to build once and index with HighestLevel(cpuFlags).
template <typename Table>
std::array<Table, kLevelCount> BuildTables(const Table& scalar,
                                           const std::array<void (*)(Table&), kLevelCount>& inits) {
  std::array<Table, kLevelCount> tables{};
  for (const Level& level : Levels()) {
    tables[IndexOf(level.id)] = BuildTable(scalar, inits, level.id);
  }
  return tables;
}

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
