// SPDX-License-Identifier: MIT
// The fuzzers' seeds and every finding they were ever fixed for, replayed through the same cases
// in the normal build, so a fixed fault stays fixed without a fuzzer at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_cases.h"
#include "fuzz/guarded_plane.h"
#include "masked_mix/kernels.h"
#include "motion_mask/kernels.h"
#include "simd/cpu_levels.h"

namespace velmor::fuzz {
namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  const char* name;
  std::string (*run)(const uint8_t*, std::size_t);
};

std::string Script(const uint8_t* data, std::size_t size) {
  return ScriptCase(data, size, VELMOR_PLUGIN_PATH);
}

const FuzzTarget kTargets[] = {
    {"script", Script},
    {"arguments", ArgumentsCase},
    {"kernels", KernelsCase},
    {"raw_source", RawSourceCase},
    // Without FFmpeg every seed is refused, and the case checks that it is refused cleanly.
    {"video_source", VideoSourceCase},
};

std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplayTest : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplayTest, SeedsAndRegressionsKeepEveryPromise) {
  const FuzzTarget& target = GetParam();
  const fs::path root = fs::path(VELMOR_SOURCE_DIR) / "fuzz";
  const std::vector<fs::path> seeds = Inputs(root / "corpus" / target.name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus in fuzz/corpus/" << target.name;
  std::vector<fs::path> inputs = seeds;
  const std::vector<fs::path> regressions = Inputs(root / "regressions" / target.name);
  inputs.insert(inputs.end(), regressions.begin(), regressions.end());
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    EXPECT_EQ(target.run(bytes.data(), bytes.size()), "") << input.string();
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(kTargets),
                         [](const auto& param) { return std::string(param.param.name); });

// The kernel case compares with the scalar kernels every faster level the build has and this CPU
// runs, no fewer, and those levels' tables are other functions than the scalar ones (a level
// whose table stayed scalar would compare the scalar code with itself).
TEST(FuzzReplayTest, KernelVariantsAreEveryLevelThisCpuRuns) {
  const std::string report = KernelVariantsReport();
  // Printed so a log shows what the kernel case compared on this machine.
  std::printf("%s\n", report.c_str());
  const long cpuFlags = cpu::DetectCpuFlags();
  std::string expected = "kernel variants compared with c:";
  std::string notBuilt;
  bool any = false;
  for (const cpu::Level& level : cpu::Levels()) {
    if (!level.built) notBuilt += std::string("; ") + level.name + " not built";
    if (level.id == cpu::LevelId::kC || !cpu::Runs(level, cpuFlags)) continue;
    expected += std::string(" ") + level.name;
    any = true;
    SCOPED_TRACE(level.name);
    const motion::MotionKernels& motion = motion::SelectMotionKernels(level.required);
    EXPECT_STREQ(motion.name, level.name);
    EXPECT_NE(motion.difference[0], motion::ScalarMotionKernels().difference[0]);
    EXPECT_NE(mix::SelectMixKernels(level.required).yuy2, mix::ScalarMixKernels().yuy2);
  }
  if (!any) expected += " NONE (this build or CPU has only the scalar kernels)";
  EXPECT_EQ(report, expected + notBuilt);
}

// The plane the kernel case runs on finds what it promises to find.
TEST(GuardedPlaneTest, ReportsWritesOutsideTheRows) {
  struct Case {
    const char* name;
    int x, y;  // relative to the row start; x may be past the row or before the first
    const char* where;
  };
  const Case cases[] = {
      {"PastARow", 10, 1, "row 1, 1 bytes past its end"},
      {"BeforeTheFirstRow", -3, 0, "3 bytes before the first row"},
      {"PastTheLastRow", 30, 2, "21 bytes past the end of the last row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedPlane plane(10, 3, 16, 5, false);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane.Row(0)) % 64, 5u);
    plane.SetRows(std::vector<uint8_t>(30, 0x77));
    EXPECT_EQ(plane.Damage(), "");
    plane.Row(c.y)[c.x] ^= 0xFF;
    EXPECT_EQ(plane.Damage(), c.where);
  }
}

TEST(GuardedPlaneDeathTest, AFlushPlaneFaultsOneBytePastTheLastRow) {
  GuardedPlane plane(10, 3, 16, 0, true);
  EXPECT_EQ(plane.Pitch(), 10);
  plane.SetRows(std::vector<uint8_t>(30, 1));
  volatile const uint8_t* last = plane.Row(2);
  EXPECT_EQ(last[9], 1);  // the row's own last byte can be read
  EXPECT_DEATH((void)last[10], "");
}

}  // namespace
}  // namespace velmor::fuzz
