// SPDX-License-Identifier: MIT
#include "motion_mask/kernels.h"

#include "simd/cpu_levels.h"

namespace velmor::motion {
namespace {

// Maps the host's CPU flags to the table of row and plane functions that a Velmor filter calls
// through. The flags reduce to one CPU level, and the initializers write their variants over slots
// of a table that starts from the scalar one. Slots they don't write keep a working kernel.
constexpr MotionKernels kScalar{{motion_mode1_yuy2_c, motion_mode2_yuy2_c, motion_mode3_yuy2_c,
                                 motion_mode4_yuy2_c, motion_mode5_yuy2_c, motion_mode6_yuy2_c},
                                denoise5x5_yuy2_c,
                                denoise5x5_rows_yuy2_c,
                                cpu::LevelOf(cpu::LevelId::kC).name};

constexpr bool EverySlotSet(const MotionKernels& table) {
  for (const DifferenceRowFn fn : table.difference) {
    if (fn == nullptr) return false;
  }
  return table.denoise != nullptr && table.denoiseRows != nullptr;
}
// Velmor calls its slots without a null test. Raising kModeCount to 7 without a seventh kernel
// above would leave difference[6] null, and the build stops here.
static_assert(EverySlotSet(kScalar), "every mode needs its scalar kernel");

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
#if defined(VELMOR_NEON_KERNELS)
void InitNeon(MotionKernels& table) {
  InitDifferenceModesNeon(table);
  InitDenoiseNeon(table);
}
#endif

constexpr cpu::LevelInits<MotionKernels> kInits{
    {nullptr, VELMOR_SSE2_INIT(InitSse2), VELMOR_AVX2_INIT(InitAvx2), VELMOR_NEON_INIT(InitNeon)}};

// constinit rules out dynamic initialization, so no other static initializer can run before this
// object is ready.
constinit cpu::LevelTables<MotionKernels> tables;

}  // namespace

const MotionKernels& ScalarMotionKernels() {
  return kScalar;
}

const MotionKernels& SelectMotionKernels(long cpuFlags) {
  return tables.For(kScalar, kInits, cpu::HighestLevel(cpuFlags).id);
}

}  // namespace velmor::motion
