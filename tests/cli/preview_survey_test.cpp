// SPDX-License-Identifier: MIT
// The survey sheet: its panels' figures behave as masks do (a still frame marks nothing in the
// modes that only mark change; a higher strength never marks more in mode 1), its size follows
// the clip, and a clip narrower than a long label still gets labelled panels.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/strength_suggestion.h"
#include "cli/survey_sheet.h"
#include "host/environment.h"
#include "host/script/evaluator.h"
#include "tests/support/memory_clip.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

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

#if !defined(_WIN32)
// Frames whose last row ends right before an inaccessible page: the preview's conversion must
// not read past a row, at widths whose rows are and are not a multiple of a vector.
TEST(PreviewOnFlushFrames, ConvertsWithoutReadingPastTheRows) {
  host::EnvironmentOptions options;
  options.guard = host::GuardMode::kFlush;
  host::Environment env(options);
  env.LoadPlugin(VELMOR_PLUGIN_PATH);
  for (const char* script :
       {"Velmor(SceneSource(1282, 6, \"YUY2\", 2))", "Velmor(SceneSource(1280, 6, \"YUY2\", 2))",
        "Velmor(SceneSource(34, 4, \"YUY2\", 2))"}) {
    SCOPED_TRACE(script);
    host::ScriptDetails details;
    const AVSValue result = host::EvaluateScript(env, script, details);
    const output::PreviewClips clips{details.finalArguments[0].AsClip(), result.AsClip(),
                                     result.AsClip(), true};
    EXPECT_EQ(output::RenderPreviewSheet(&env, clips, 1).height,
              result.AsClip()->GetVideoInfo().height);
  }
}
#endif

// The runner: a survey of a plain source script is a PNG of the sheet's size, and the strength
// suggestion prints one line per mode on standard output, with no -o needed.
TEST(SurveyRunner, WritesTheSheetAndPrintsTheSuggestions) {
  velmor::testing::TempDir dir;
  const std::string sheet = dir.File("survey.png");
  const auto survey = velmor::testing::RunProcess(
      {VELMOR_RUN_PATH, "--survey", "4", "-e", "SceneSource(96, 48, \"YUY2\", 10)", "-o", sheet});
  ASSERT_EQ(survey.exitCode, 0) << survey.err;
  // A PNG's size is in its header: width and height, big-endian, at bytes 16 and 20.
  std::ifstream png(sheet, std::ios::binary);
  unsigned char header[24] = {};
  png.read(reinterpret_cast<char*>(header), sizeof header);
  const auto word = [&](int at) {
    return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3];
  };
  EXPECT_EQ(word(16), 8 + 6 * (96 + 8));
  EXPECT_EQ(word(20), 8 + 5 * (16 + 48 + 8));
  const auto suggest = velmor::testing::RunProcess(
      {VELMOR_RUN_PATH, "--suggest-strength", "-e", "SceneSource(96, 48, \"YUY2\", 10)"});
  ASSERT_EQ(suggest.exitCode, 0) << suggest.err;
  const std::vector<std::string> lines = velmor::testing::Lines(suggest.out);
  ASSERT_EQ(lines.size(), 6u) << suggest.out;
  EXPECT_EQ(lines[0].rfind("mode 1: strength 15 (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[5].rfind("mode 6: strength ", 0), 0u) << lines[5];
}

TEST(StrengthSuggestion, TheCurveFlattensWhereTheNoiseIsGone) {
  struct Case {
    const char* what;
    std::vector<double> shares;  // one per step of a ladder, falling
    int expected;
  };
  const Case cases[] = {
      {"flat from the start", {0.03, 0.029, 0.028, 0.027}, 0},
      {"noise, then movement alone", {0.9, 0.55, 0.1, 0.03, 0.028, 0.025}, 3},
      {"a small drop that is still most of what is left", {0.004, 0.001, 0.0009}, 1},
      {"a drop under half a point but over a fifth", {0.02, 0.015, 0.014}, 1},
      {"never flat: the last step", {0.9, 0.5, 0.2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FlatteningPoint(c.shares), c.expected);
  }
}

// A still grey picture with fresh grain in every frame (uniform, -12 to 12, seeded) and a bright
// square moving across it: the grain sums up in mode 2, which needs a higher strength for it
// than mode 1 does, and a clip without the grain keeps the default.
TEST_F(SurveyTest, GrainRaisesTheSuggestedStrength) {
  const auto clip = [](int grain) {
    const VideoInfo vi = velmor::testing::MakeInfo(96, 64, VideoInfo::YUY2, 12);
    std::vector<velmor::testing::Bytes> frames;
    unsigned state = 12345;
    for (int n = 0; n < vi.num_frames; ++n) {
      velmor::testing::Bytes bytes(static_cast<std::size_t>(vi.RowSize()) * 64);
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
          state = state * 1103515245u + 12345u;
          const int noise =
              grain ? static_cast<int>((state >> 16) % static_cast<unsigned>(2 * grain + 1)) - grain
                    : 0;
          const bool square = x >= n * 6 && x < n * 6 + 16 && y >= 20 && y < 36;
          bytes[static_cast<std::size_t>(y * vi.RowSize() + 2 * x)] =
              static_cast<unsigned char>((square ? 220 : 120) + noise);
          bytes[static_cast<std::size_t>(y * vi.RowSize() + 2 * x + 1)] = 128;
        }
      }
      frames.push_back(std::move(bytes));
    }
    return PClip(new velmor::testing::MemoryClip(vi, std::move(frames)));
  };
  const std::vector<StrengthSuggestion> grainy = SuggestStrengths(env, clip(12), 5);
  const std::vector<StrengthSuggestion> clean = SuggestStrengths(env, clip(0), 5);
  ASSERT_EQ(grainy.size(), 6u);
  EXPECT_EQ(grainy[0].mode, 1);
  EXPECT_GT(grainy[1].strength, grainy[0].strength);
  EXPECT_GE(grainy[1].strength, 35);
  EXPECT_LT(grainy[1].markedShare, 0.2);
  // Modes 1 to 3 compare each pixel's change with the strength; the square's own edge of 100
  // is the only change, so their shares do not move until far above the default.
  for (int mode = 1; mode <= 3; ++mode) {
    EXPECT_EQ(clean[static_cast<std::size_t>(mode - 1)].strength, kDefaultStrength)
        << "mode " << mode;
  }
}

}  // namespace
}  // namespace velmor::cli
