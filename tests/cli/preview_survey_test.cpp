// SPDX-License-Identifier: MIT
// The survey sheet: its panels' figures behave as masks do (a still frame marks nothing in the
// modes that only mark change; a higher strength never marks more in mode 1), its size follows
// the clip, and a clip narrower than a long label still gets labelled panels.
#include <gtest/gtest.h>

#include "cli/survey_sheet.h"
#include "host/environment.h"
#include "host/script/evaluator.h"

namespace velmor::cli {
namespace {

class SurveyTest : public ::testing::Test {
 protected:
  void SetUp() override { env.LoadPlugin(VELMOR_PLUGIN_PATH); }
  PClip Clip(const char* script) { return host::EvaluateScript(env, script).AsClip(); }
  host::Environment env;
};

TEST_F(SurveyTest, PanelsFollowTheMasks) {
  const PClip scene = Clip("SceneSource(96, 48, \"YUY2\", 10)");
  std::vector<SurveyPanel> moving, still;
  const output::RgbImage sheet = RenderSurveySheet(env, scene, 6, &moving);
  RenderSurveySheet(env, scene, 0, &still);  // frame 0 is compared with itself
  const int rows = static_cast<int>(std::size(kSurveyStrengths));
  ASSERT_EQ(moving.size(), static_cast<std::size_t>(6 * rows));
  // Panels of 96x48 (no shrinking), a margin of 8 and a label strip of 16 above each.
  EXPECT_EQ(sheet.width, 8 + 6 * (96 + 8));
  EXPECT_EQ(sheet.height, 8 + rows * (16 + 48 + 8));
  double previous = 1;
  for (int row = 0; row < rows; ++row) {
    for (int mode = 1; mode <= 6; ++mode) {
      const SurveyPanel& panel = moving[static_cast<std::size_t>(row * 6 + mode - 1)];
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " strength " << panel.strength);
      EXPECT_EQ(panel.mode, mode);
      EXPECT_EQ(panel.strength, kSurveyStrengths[row]);
      const SurveyPanel& stillPanel = still[static_cast<std::size_t>(row * 6 + mode - 1)];
      if (mode != 4 && mode != 5) {
        EXPECT_EQ(stillPanel.markedShare, 0);
      }
      if (mode == 1) {
        EXPECT_LE(panel.markedShare, previous);
        previous = panel.markedShare;
      }
    }
  }
  // The scene moves: mode 1 at the lowest strength marks something of frame 6.
  EXPECT_GT(moving[0].markedShare, 0);
}

TEST_F(SurveyTest, BigFramesShrinkAndSmallOnesStillRender) {
  const PClip big = Clip("SceneSource(1280, 720, \"YUY2\", 2)");
  const output::RgbImage sheet = RenderSurveySheet(env, big, 1);
  EXPECT_EQ(sheet.width, 8 + 6 * (320 + 8));  // shrunk by 4
  const PClip tiny = Clip("SceneSource(8, 4, \"YUY2\", 2)");
  EXPECT_EQ(RenderSurveySheet(env, tiny, 1).width, 8 + 6 * (8 + 8));
}

}  // namespace
}  // namespace velmor::cli
