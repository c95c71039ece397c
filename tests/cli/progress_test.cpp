// SPDX-License-Identifier: MIT
// The progress line: its text, when it shows, how it redraws and that a disabled one writes
// nothing. Times are given, not waited for.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/stream_capture.h"

namespace velmor::cli {
namespace {

// What a line wrote to its stream.
using ProgressTest = testing::StreamCaptureTest;

TEST_F(ProgressTest, SaysFramesRateAndTimeLeft) {
  struct Case {
    int done, total;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {120, 300, 3.0, "frames 120/300  40.0 fps  0:05 left"},
      {300, 300, 7.5, "frames 300/300  40.0 fps  0:00 left"},
      {1, 100000, 2.0, "frames 1/100000  0.5 fps  55:33:18 left"},
      {7, 10, 1.5, "frames 7/10  4.7 fps  0:01 left"},  // 0.64 s rounds to 1
      {0, 10, 1.0, "frames 0/10  0.0 fps"},             // no rate yet, so no estimate
      {120, 1 << 30, 3.0, "frames 120  40.0 fps"},      // a stream, its length unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatProgress(c.done, c.total, c.seconds), c.text);
  }
}

TEST_F(ProgressTest, ShowsAfterASecondAndRedrawsInPlace) {
  {
    ProgressLine line(1000, stream, true);
    line.UpdateAt(10, 0.5);  // too early
    EXPECT_EQ(Written(), "");
    line.UpdateAt(100, 1.0);
    line.UpdateAt(101, 1.1);  // too soon after the last one
    line.UpdateAt(101, 10.0);
    line.UpdateAt(1000, 10.01);  // the last frame always shows
  }
  // Each redraw starts at the line's start, a space covers the longer earlier text, and the line
  // ends when the run does.
  EXPECT_EQ(Written(),
            "\rframes 100/1000  100.0 fps  0:09 left"
            "\rframes 101/1000  10.1 fps  1:29 left "
            "\rframes 1000/1000  99.9 fps  0:00 left\n");
}

TEST_F(ProgressTest, WritesNothingWhenDisabledOrShort) {
  {
    ProgressLine disabled(10, stream, false);
    disabled.UpdateAt(5, 30.0);
    disabled.Finish();
    ProgressLine quick(10, stream, true);
    quick.UpdateAt(10, 0.9);
    quick.Finish();
  }
  EXPECT_EQ(Written(), "");
}

}  // namespace
}  // namespace velmor::cli
