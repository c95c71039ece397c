// SPDX-License-Identifier: MIT
// The plug-in's outputs do not depend on how the host lays out and fills its frames: poison
// values, guard modes and start offsets all give the same bytes, with every kernel variant the
// host lets the plug-in pick (the CPU cap), so the SIMD kernels run on guarded and flush frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/environment.h"
#include "simd/cpu_levels.h"
#include "tests/support/fake_clips.h"

namespace velmor::host {
namespace {

using test::MakeVideoInfo;
using test::PatternSource;

struct Layout {
  const char* name;
  bool poison;
  unsigned char poisonValue;
  GuardMode guard;
  int frameOffset;
};

const Layout kLayouts[] = {
    {"Plain", false, 0, GuardMode::kOff, 0},
    {"PoisonA5", true, 0xA5, GuardMode::kOff, 0},
    {"Poison5A", true, 0x5A, GuardMode::kOff, 0},
    {"CanaryA5", true, 0xA5, GuardMode::kCanary, 0},
    {"Canary5AOffset8", true, 0x5A, GuardMode::kCanary, 8},
    {"CanaryOffset40", true, 0xA5, GuardMode::kCanary, 40},
#if !defined(_WIN32)
    {"Flush5A", true, 0x5A, GuardMode::kFlush, 0},
    {"FlushA5", true, 0xA5, GuardMode::kFlush, 0},
#endif
};

std::vector<NamedArgument> Args(int mode, int strength, bool denoise) {
  return {
      {"mode", AVSValue(mode)}, {"strength", AVSValue(strength)}, {"denoise", AVSValue(denoise)}};
}

// Every output byte of frames 0 to 3, row by row.
std::vector<unsigned char> Render(const Layout& layout, CpuLevel cpu, int width, int height,
                                  const std::vector<NamedArgument>& args, bool mix) {
  EnvironmentOptions options;
  options.cpuCap = cpu;
  options.poison = layout.poison;
  options.poisonValue = layout.poisonValue;
  options.guard = layout.guard;
  options.frameOffset = layout.frameOffset;
  Environment env(options);
  env.LoadPlugin(VELMOR_PLUGIN_PATH);
  const VideoInfo vi = MakeVideoInfo(width, height, VideoInfo::YUY2, 4);
  PClip source(new PatternSource(vi));
  PClip clip = env.Invoke("Velmor", {AVSValue(source)}, args).AsClip();
  if (mix) {
    PClip other(new PatternSource(vi, 101));
    clip = env.Invoke("MaskedMix", {AVSValue(source), AVSValue(other), AVSValue(clip)}).AsClip();
  }
  std::vector<unsigned char> bytes;
  for (int n = 0; n < 4; ++n) {
    PVideoFrame frame = clip->GetFrame(n, &env);
    for (int y = 0; y < frame->GetHeight(); ++y) {
      const unsigned char* row =
          frame->GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame->GetPitch();
      bytes.insert(bytes.end(), row, row + frame->GetRowSize());
    }
  }
  return bytes;
}

struct OutputCase {
  const char* name;
  int width, height;
  int mode, strength;
  bool denoise, mix;
};

class GuardedOutputsTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(GuardedOutputsTest, EveryLayoutGivesTheSameBytes) {
  const OutputCase& c = GetParam();
  const auto args = Args(c.mode, c.strength, c.denoise);
  const std::vector<unsigned char> reference =
      Render(kLayouts[0], CpuLevel::kC, c.width, c.height, args, c.mix);
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.width * 2 * c.height * 4));
  // A cap the CPU cannot reach selects the next variant down; the kernel equivalence tests say
  // loudly which variants this machine lacks.
  for (const cpu::Level& level : cpu::Levels()) {
    SCOPED_TRACE(level.name);
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(layout.name);
      EXPECT_EQ(Render(layout, static_cast<CpuLevel>(level.id), c.width, c.height, args, c.mix),
                reference);
    }
  }
}

const OutputCase kOutputCases[] = {
    {"Mode1Denoised", 22, 7, 1, 15, true, false},
    {"Mode2", 22, 7, 2, 20, false, false},
    {"Mode3Denoised", 32, 6, 3, 20, true, false},
    {"Mode4", 14, 5, 4, 10, false, false},
    {"Mode5Denoised", 40, 5, 5, 30, true, false},
    {"Mode6", 40, 5, 6, 12, false, false},
    {"Mode1Mixed", 22, 7, 1, 15, false, true},
    {"Mode5DenoisedMixed", 32, 9, 5, 20, true, true},
    {"NarrowMode6Mixed", 2, 3, 6, 5, false, true},
    // Rows of 140 and 96 bytes: whole 32-byte vectors and a tail, the vote over several blocks.
    {"WideMode2Denoised", 70, 8, 2, 12, true, false},
    {"WideMode6Mixed", 48, 6, 6, 9, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, GuardedOutputsTest, ::testing::ValuesIn(kOutputCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmor::host
