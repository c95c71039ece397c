#include "motion_mask/kernels.h"

#include <iterator>

#include "simd/cpu_levels.h"

namespace velmor::motion {
namespace {

constexpr DifferenceRowFn kScalarModes[] = {motion_mode1_yuy2_c, motion_mode2_yuy2_c,
                                            motion_mode3_yuy2_c, motion_mode4_yuy2_c,
                                            motion_mode5_yuy2_c, motion_mode6_yuy2_c};
static_assert(std::size(kScalarModes) == kModeCount, "every mode needs its scalar kernel");

MotionKernels MakeScalarTable() {
  MotionKernels table{};
  for (int m = 0; m < kModeCount; ++m) table.difference[m] = kScalarModes[m];
  table.denoise = denoise5x5_yuy2_c;
  table.name = cpu::LevelOf(cpu::LevelId::kC).name;
  return table;
}

#if defined(VELMOR_X86_KERNELS)
void InitSse2(MotionKernels& table) {
  InitDifferenceModesSse2(table);
  InitDenoiseSse2(table);
}
#endif
#if defined(VELMOR_AVX2_KERNELS)
void InitAvx2(MotionKernels& table) {
  InitDifferenceModesAvx2(table);
  InitDenoiseAvx2(table);
}
#endif

// One init per CPU level, in the order of cpu::Levels().
constexpr std::array<void (*)(MotionKernels&), cpu::kLevelCount> kInits{
    nullptr, VELMOR_SSE2_INIT(InitSse2), VELMOR_AVX2_INIT(InitAvx2)};

}  // namespace

const MotionKernels& ScalarMotionKernels() {
  static const MotionKernels table = MakeScalarTable();
  return table;
}

const MotionKernels& SelectMotionKernels(long cpuFlags) {
  static const auto tables = cpu::BuildTables(ScalarMotionKernels(), kInits);
  return tables[cpu::IndexOf(cpu::HighestLevel(cpuFlags).id)];
}

}  // namespace velmor::motion
