// SPDX-License-Identifier: MIT
// VideoSource's indexing line: when it shows, how it redraws, that it is wiped at the end and that
// a disabled one writes nothing. Times are given, not waited for.
#include "host/sources/index_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/stream_capture.h"

namespace velmor::host {
namespace {

// What a line wrote to its stream.
using IndexProgressTest = testing::StreamCaptureTest;

TEST_F(IndexProgressTest, ShowsAfterASecondRedrawsInPlaceAndIsWipedAtTheEnd) {
  {
    IndexProgress progress("in.mp4", stream, true);
    progress.UpdateAt(0.1, 0.5);  // too early
    EXPECT_EQ(Written(), "");
    progress.UpdateAt(0.42, 1.0);
    EXPECT_EQ(Written(), "\rVideoSource: indexing 'in.mp4'   42%");
    progress.UpdateAt(0.5, 1.1);  // too soon after the last one
    progress.UpdateAt(1.0, 1.5);
    EXPECT_EQ(Written(),
              "\rVideoSource: indexing 'in.mp4'   42%"
              "\rVideoSource: indexing 'in.mp4'  100%");
  }
  const std::string line = "VideoSource: indexing 'in.mp4'  100%";
  EXPECT_EQ(Written(), "\rVideoSource: indexing 'in.mp4'   42%\r" + line + "\r" +
                           std::string(line.size(), ' ') + "\r");
}

TEST_F(IndexProgressTest, ADisabledOrShortIndexingWritesNothing) {
  {
    IndexProgress off("in.mp4", stream, false);
    off.UpdateAt(0.5, 10.0);
  }
  {
    IndexProgress quick("in.mp4", stream, true);
    quick.UpdateAt(1.0, 0.9);
  }
  EXPECT_EQ(Written(), "");
}

// A file name's control bytes are shown as \xHH, as every message shows them: an escape sequence
// in a name never reaches the terminal raw.
TEST_F(IndexProgressTest, ControlBytesOfTheNameAreEscaped) {
  {
    IndexProgress progress("a\x1b[2Jb\r.mp4", stream, true);
    progress.UpdateAt(0.5, 1.0);
  }
  const std::string line = "VideoSource: indexing 'a\\x1B[2Jb\\x0D.mp4'   50%";
  EXPECT_EQ(Written(), "\r" + line + "\r" + std::string(line.size(), ' ') + "\r");
}

}  // namespace
}  // namespace velmor::host
