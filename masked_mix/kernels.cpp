#include "masked_mix/kernels.h"

#include "simd/cpu_levels.h"

namespace velmor::mix {
namespace {

// One init per CPU level, in the order of cpu::Levels(); null where nothing is built.
constexpr std::array<void (*)(MixKernels&), cpu::kLevelCount> kInits {
  nullptr,
#if defined(VELMOR_X86_KERNELS)
      InitMergeSse2,
#else
      nullptr,
#endif
#if defined(VELMOR_AVX2_KERNELS)
      InitMergeAvx2,
#else
      nullptr,
#endif
};

}  // namespace

const MixKernels& ScalarMixKernels() {
  static const MixKernels table{masked_mix_yuy2_c, masked_mix_rgb32_c,
                                cpu::LevelOf(cpu::LevelId::kC).name};
  return table;
}

const MixKernels& SelectMixKernels(long cpuFlags) {
  static const auto tables = [] {
    std::array<MixKernels, cpu::kLevelCount> built{};
    for (const cpu::Level& level : cpu::Levels()) {
      built[static_cast<int>(level.id)] = cpu::BuildTable(ScalarMixKernels(), kInits, level.id);
    }
    return built;
  }();
  return tables[static_cast<int>(cpu::HighestLevel(cpuFlags).id)];
}

}  // namespace velmor::mix
