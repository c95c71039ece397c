// SPDX-License-Identifier: MIT
// The kernel tables: each level starts from the one below and overrides only what it has, every
// slot of every table is set, and the flags pick the highest level they allow.
#include <gtest/gtest.h>

#include "masked_mix/kernels.h"
#include "motion_mask/kernels.h"
#include "plugin/avisynth.h"
#include "simd/cpu_levels.h"

namespace velmor::testing {
namespace {

struct ToyTable {
  int first;
  int second;
  const char* name;
};

void SetFirst(ToyTable& table) {
  table.first = 1;
}
void SetSecond(ToyTable& table) {
  table.second = 2;
}

TEST(KernelTables, EachLevelOverridesOnlyItsOwnSlots) {
  const ToyTable scalar{0, 0, "c"};
  // The middle level has the first slot, the top one only the second.
  const cpu::LevelInits<ToyTable> inits{{nullptr, SetFirst, SetSecond}};
  const ToyTable atC = cpu::BuildTable(scalar, inits, cpu::LevelId::kC);
  EXPECT_EQ(atC.first, 0);
  EXPECT_EQ(atC.second, 0);
  EXPECT_STREQ(atC.name, "c");
  for (const cpu::Level& level : cpu::Levels()) {
    const ToyTable table = cpu::BuildTable(scalar, inits, level.id);
    // A level builds on those whose features it has: sse2 under avx2, neither under neon.
    const bool sse2 = cpu::LevelOf(cpu::LevelId::kSse2).built && (level.required & CPUF_SSE2) != 0;
    const bool avx2 = cpu::LevelOf(cpu::LevelId::kAvx2).built && (level.required & CPUF_AVX2) != 0;
    SCOPED_TRACE(level.name);
    EXPECT_EQ(table.first, sse2 ? 1 : 0);
    EXPECT_EQ(table.second, avx2 ? 2 : 0);
  }
  // A level with no kernels of its own keeps the table below it.
  const cpu::LevelInits<ToyTable> none{};
  const ToyTable empty = cpu::BuildTable(scalar, none, cpu::LevelId::kAvx2);
  EXPECT_EQ(empty.first, 0);
  EXPECT_EQ(empty.second, 0);
}

TEST(KernelTables, EverySlotOfEveryLevelIsSet) {
  for (const cpu::Level& level : cpu::Levels()) {
    SCOPED_TRACE(level.name);
    const motion::MotionKernels& motionTable = motion::SelectMotionKernels(level.required);
    for (int m = 0; m < motion::kModeCount; ++m) EXPECT_NE(motionTable.difference[m], nullptr);
    EXPECT_NE(motionTable.denoise, nullptr);
    const mix::MixKernels& mixTable = mix::SelectMixKernels(level.required);
    EXPECT_NE(mixTable.yuy2, nullptr);
    EXPECT_NE(mixTable.rgb32, nullptr);
    EXPECT_EQ(mix::MergeRowFor(mixTable, VideoInfo::YUY2), mixTable.yuy2);
    EXPECT_EQ(mix::MergeRowFor(mixTable, VideoInfo::BGR32), mixTable.rgb32);
    EXPECT_EQ(mix::MergeRowFor(mixTable, VideoInfo::BGR24), nullptr);
    if (level.built) {
      EXPECT_STREQ(motionTable.name, level.name);
      EXPECT_STREQ(mixTable.name, level.name);
    }
  }
}

TEST(KernelTables, FlagsPickTheHighestBuiltLevelTheyAllow) {
  const bool sse2 = cpu::LevelOf(cpu::LevelId::kSse2).built;
  const bool avx2 = cpu::LevelOf(cpu::LevelId::kAvx2).built;
  const struct {
    long flags;
    const char* level;
  } cases[] = {
      {0, "c"},
      {CPUF_SSE2, sse2 ? "sse2" : "c"},
      {CPUF_SSE2 | CPUF_SSSE3 | CPUF_SSE4_1, sse2 ? "sse2" : "c"},
      {CPUF_SSE2 | CPUF_AVX2, avx2 ? "avx2" : (sse2 ? "sse2" : "c")},
      {CPUF_AVX2, "c"},  // AVX2 without SSE2 is no CPU the kernels run on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_STREQ(cpu::HighestLevel(c.flags).name, c.level);
    EXPECT_STREQ(motion::SelectMotionKernels(c.flags).name, c.level);
    EXPECT_STREQ(mix::SelectMixKernels(c.flags).name, c.level);
  }
  EXPECT_EQ(cpu::FindLevel("AVX2", 4), &cpu::LevelOf(cpu::LevelId::kAvx2));
  EXPECT_EQ(cpu::FindLevel("native", 6), nullptr);
  EXPECT_EQ(cpu::FindLevel("sse", 3), nullptr);
  EXPECT_EQ(cpu::FindLevel("sse2x", 5), nullptr);
}

}  // namespace
}  // namespace velmor::testing
