// SPDX-License-Identifier: MIT
// The velmor element against the checked-in references (tests/references/velmor_mode*.txt): the
// references' SceneSource frames, written raw by velmor-run, through gst-launch-1.0 in every
// mode with and without denoise, must hash to the stored frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gst/gst_support.h"
#include "tests/support/references.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// The geometry and strengths tests/filters/reference_test.cpp made the references with.
constexpr int kWidth = 90;
constexpr int kHeight = 36;
constexpr int kFrames = 8;
constexpr int kStrengths[] = {15, 40, 40, 25, 30, 2};

TEST(GstReferences, VelmorGivesTheStoredFramesInEveryModeWithAndWithoutDenoise) {
#if defined(VELMOR_GST_SANITIZED)
  GTEST_SKIP() << "gst-launch-1.0 cannot load a sanitized plug-in; the normal build runs this";
#endif
  ASSERT_TRUE(std::string(GST_LAUNCH_PATH).size()) << "gst-launch-1.0 was not found";
  TempDir dir;
  const std::string scene = dir.File("scene.yuy2");
  const ProcessResult made =
      VelmorRun("SceneSource(" + std::to_string(kWidth) + ", " + std::to_string(kHeight) +
                    ", \"YUY2\", " + std::to_string(kFrames) + ")",
                scene);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  for (int mode = 1; mode <= 6; ++mode) {
    for (const bool denoise : {false, true}) {
      const std::string name = "velmor_mode" + std::to_string(mode) + (denoise ? "_denoise" : "");
      SCOPED_TRACE(name);
      const std::string out = dir.File(name + ".yuy2");
      const ProcessResult run =
          GstLaunch("filesrc location=" + scene + " ! rawvideoparse format=yuy2 width=" +
                    std::to_string(kWidth) + " height=" + std::to_string(kHeight) +
                    " framerate=25/1 ! velmor mode=" + std::to_string(mode) +
                    " strength=" + std::to_string(kStrengths[mode - 1]) +
                    " denoise=" + (denoise ? "true" : "false") + " ! filesink location=" + out);
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      const std::vector<std::string> expected = ReadReference(name);
      ASSERT_EQ(expected.size(), std::size_t{kFrames}) << ReferencePath(name).string();
      EXPECT_EQ(ReferenceLines(ReadBytes(out), std::size_t{kWidth} * 2 * kHeight), expected);
    }
  }
}

}  // namespace
}  // namespace velmor::testing
