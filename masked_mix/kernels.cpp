#include "masked_mix/kernels.h"

#include "plugin/avisynth.h"
#include "simd/cpu_levels.h"

namespace velmor::mix {
namespace {

// One init per CPU level, in the order of cpu::Levels().
constexpr std::array<void (*)(MixKernels&), cpu::kLevelCount> kInits{
    nullptr, VELMOR_SSE2_INIT(InitMergeSse2), VELMOR_AVX2_INIT(InitMergeAvx2)};

}  // namespace

const MixKernels& ScalarMixKernels() {
  static const MixKernels table{masked_mix_yuy2_c, masked_mix_rgb32_c,
                                cpu::LevelOf(cpu::LevelId::kC).name};
  return table;
}

const MixKernels& SelectMixKernels(long cpuFlags) {
  static const auto tables = cpu::BuildTables(ScalarMixKernels(), kInits);
  return tables[cpu::IndexOf(cpu::HighestLevel(cpuFlags).id)];
}

MergeRowFn MergeRowFor(const MixKernels& kernels, int pixelType) {
  switch (pixelType) {
    case VideoInfo::YUY2:
      return kernels.yuy2;
    case VideoInfo::BGR32:
      return kernels.rgb32;
    default:
      return nullptr;
  }
}

}  // namespace velmor::mix
