// SPDX-License-Identifier: MIT
// The decoders a script opens, counted from its text before any opens: calls with the same
// constant arguments share one source, and every other call counts on its own.
#include <gtest/gtest.h>

#include "host/engine/source_share.h"

namespace velmor::testing {
namespace {

TEST(SourceShare, CountsTheDistinctSourcesAScriptOpens) {
  const struct {
    const char* script;
    int sources;
  } cases[] = {
      {"VideoSource(\"a.mp4\")", 1},
      {"a = VideoSource(\"a.mp4\")\nb = videosource(\"a.mp4\")\nMaskedMix(a, b, a)", 1},
      {"a = VideoSource(\"a.mp4\")\nb = VideoSource(\"a.mp4\", pixel_type=\"RGB32\")", 2},
      {"a = \"a.mp4\".VideoSource()\nb = VideoSource(\"a.mp4\")", 1},
      {"p = \"a.mp4\"\nVideoSource(p)", 1},
      {"p = \"a.mp4\"\na = VideoSource(p)\nb = p.VideoSource()", 2},
      {"MaskedMix(VideoSource(\"a.mp4\"), VideoSource(\"b.mp4\").Velmor(), VideoSource(\"c.mp4\"))",
       3},
      {"SceneSource().Trim(1).VideoSource()", 1},
      {"SceneSource()", 0},
      {"VideoSource(", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(host::CountSourceCalls(c.script, "VideoSource"), c.sources);
  }
}

// The constant calls, one per distinct source, with their arguments as the script gives them: what
// the budget's check probes. A call with a variable argument is not among them.
TEST(SourceShare, GivesTheConstantCallsArguments) {
  const auto calls = host::ConstantSourceCalls(
      "a = VideoSource(\"a.mp4\")\nb = \"b.mp4\".VideoSource(pixel_type=\"RGB32\")\n"
      "p = \"c.mp4\"\nc = VideoSource(p)\nd = VideoSource(\"a.mp4\")\ne = VideoSource(4)",
      "VideoSource");
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(calls[0].positional.size(), 1u);
  EXPECT_TRUE(calls[0].positional[0].isString);
  EXPECT_EQ(calls[0].positional[0].text, "a.mp4");
  ASSERT_EQ(calls[1].positional.size(), 1u);
  EXPECT_EQ(calls[1].positional[0].text, "b.mp4");
  ASSERT_EQ(calls[1].named.size(), 1u);
  EXPECT_EQ(calls[1].named[0].first, "pixel_type");
  EXPECT_EQ(calls[1].named[0].second.text, "RGB32");
  ASSERT_EQ(calls[2].positional.size(), 1u);
  EXPECT_FALSE(calls[2].positional[0].isString);
  EXPECT_TRUE(host::ConstantSourceCalls("VideoSource(", "VideoSource").empty());
}

}  // namespace
}  // namespace velmor::testing
