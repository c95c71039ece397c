// SPDX-License-Identifier: MIT
// A fixture for code that writes to a stdio stream: `stream` is a temporary file, and Written()
// is everything written to it so far.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmor::testing {

class StreamCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(stream, nullptr); }
  void TearDown() override { std::fclose(stream); }

  std::string Written() {
    std::fflush(stream);
    std::string text;
    std::rewind(stream);
    for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  std::FILE* stream = std::tmpfile();
};

}  // namespace velmor::testing
