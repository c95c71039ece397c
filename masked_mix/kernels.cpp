// SPDX-License-Identifier: MIT
#include "masked_mix/kernels.h"

#include "plugin/avisynth.h"
#include "simd/cpu_levels.h"

namespace velmor::mix {
namespace {

// Fills both slots, so a level that overrides only one still has a working function in the other.
constexpr MixKernels kScalar{masked_mix_yuy2_c, masked_mix_rgb32_c,
                             cpu::LevelOf(cpu::LevelId::kC).name};

constexpr cpu::LevelInits<MixKernels> kInits{{nullptr, VELMOR_SSE2_INIT(InitMergeSse2),
                                              VELMOR_AVX2_INIT(InitMergeAvx2),
                                              VELMOR_NEON_INIT(InitMergeNeon)}};

// constinit makes the compiler reject any run-time initialisation, so code running during static
// start-up cannot find the tables unconstructed.
constinit cpu::LevelTables<MixKernels> tables;

}  // namespace

const MixKernels& ScalarMixKernels() {
  return kScalar;
}

const MixKernels& SelectMixKernels(long cpuFlags) {
  return tables.For(kScalar, kInits, cpu::HighestLevel(cpuFlags).id);
}

MergeRowFn MergeRowFor(const MixKernels& kernels, int pixelType) {
  switch (pixelType) {
    case VideoInfo::YUY2:
      return kernels.yuy2;
    case VideoInfo::BGR32:
      return kernels.rgb32;
    // Null is the answer for an unsupported format, not an error raised here, so test the result
    // before calling it.
    default:
      return nullptr;
  }
}

}  // namespace velmor::mix
