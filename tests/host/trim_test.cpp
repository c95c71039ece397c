// SPDX-License-Identifier: MIT
// Trim's frames are the clip's frames, shifted: checked against the untrimmed clip, also under a
// motion mask, whose first frame compares the trimmed clip's first frame with itself.
#include <gtest/gtest.h>

#include "host/environment.h"
#include "host/script/evaluator.h"
#include "tests/support/frame_bytes.h"

namespace velmor::host {
namespace {

using velmor::testing::PackedBytes;

class TrimTest : public ::testing::Test {
 protected:
  void SetUp() override { env.LoadPlugin(VELMOR_PLUGIN_PATH); }
  PClip Clip(const char* script) { return EvaluateScript(env, script).AsClip(); }
  Environment env;
};

TEST_F(TrimTest, GivesTheClipsFramesFromFirst) {
  const PClip whole = Clip("SceneSource(32, 8, \"YUY2\", 12)");
  const PClip trimmed = Clip("SceneSource(32, 8, \"YUY2\", 12).Trim(4, 7)");
  ASSERT_EQ(trimmed->GetVideoInfo().num_frames, 4);
  // Out of order, and past both ends, which clamp to the trimmed clip's own ends.
  const int requests[] = {3, 0, 2, 1, -5, 9};
  const int expected[] = {7, 4, 6, 5, 4, 7};
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(PackedBytes(trimmed->GetFrame(requests[i], &env)),
              PackedBytes(whole->GetFrame(expected[i], &env)));
  }
}

TEST_F(TrimTest, AMaskOfATrimmedClipStartsStill) {
  const PClip mask = Clip("SceneSource(32, 8, \"YUY2\", 12).Trim(5).Velmor(denoise=false)");
  const PClip still = Clip("SceneSource(32, 8, \"YUY2\", 12).Trim(5, 5).Velmor(denoise=false)");
  const PClip moving = Clip("SceneSource(32, 8, \"YUY2\", 12).Velmor(denoise=false)");
  EXPECT_EQ(PackedBytes(mask->GetFrame(0, &env)), PackedBytes(still->GetFrame(0, &env)));
  EXPECT_EQ(PackedBytes(mask->GetFrame(3, &env)), PackedBytes(moving->GetFrame(8, &env)));
  EXPECT_NE(PackedBytes(mask->GetFrame(0, &env)), PackedBytes(moving->GetFrame(5, &env)));
}

}  // namespace
}  // namespace velmor::host
