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

}  // namespace
}  // namespace velmor::testing
