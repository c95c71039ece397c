// SPDX-License-Identifier: MIT
// velmor-run against the stored references: each mask reference's first line is the script that
// makes its frames (tests/filters/reference_test.cpp writes it); the runner's raw output of that
// script must hash to the stored frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/references.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

TEST(RunnerReferences, VelmorRunGivesTheStoredFramesOfEveryMask) {
  TempDir dir;
  int compared = 0;
  for (int mode = 1; mode <= 6; ++mode) {
    for (const char* suffix : {"", "_denoise"}) {
      const std::string name = "velmor_mode" + std::to_string(mode) + suffix;
      SCOPED_TRACE(name);
      std::ifstream in(ReferencePath(name));
      std::string first;
      ASSERT_TRUE(std::getline(in, first)) << "no reference " << ReferencePath(name).string();
      ASSERT_EQ(first.rfind("# SceneSource(", 0), 0u) << first;
      const std::string script = first.substr(2);
      // The frame size from the script's SceneSource(width, height, ...).
      int width = 0, height = 0;
      ASSERT_EQ(std::sscanf(script.c_str(), "SceneSource(%d, %d", &width, &height), 2) << script;
      const std::string out = dir.File(name + ".yuy2");
      const ProcessResult result = RunProcess({VELMOR_RUN_PATH, "-e", script, "-o", out});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      const std::vector<std::string> expected = ReadReference(name);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(ReferenceLines(ReadBytes(out), std::size_t(width) * 2 * std::size_t(height)),
                expected);
      ++compared;
    }
  }
  EXPECT_EQ(compared, 12);
}

}  // namespace
}  // namespace velmor::testing
