// SPDX-License-Identifier: MIT
// Helpers of the GStreamer tests: the tools as processes, velmor-run for the expected bytes, and
// a byte comparison that says where frames first differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace velmor::testing {

// Sets an environment variable for the guard's lifetime (the tools started meanwhile see it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// gst-launch-1.0 with the pipeline's words as its arguments, stopped after two minutes (exit
// code 124) should it hang.
inline ProcessResult GstLaunch(const std::string& pipeline) {
  std::vector<std::string> args;
  if (std::string(TIMEOUT_PATH).size()) args = {TIMEOUT_PATH, "120"};
  args.push_back(GST_LAUNCH_PATH);
  std::string word;
  for (const char c : pipeline) {
    if (c == ' ') {
      if (!word.empty()) args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) args.push_back(word);
  return RunProcess(args);
}

inline ProcessResult GstInspect(const std::string& element) {
  return RunProcess({GST_INSPECT_PATH, element});
}

inline ProcessResult VelmorRun(const std::string& script, const std::string& output) {
  return RunProcess({VELMOR_RUN_PATH, "-e", script, "-o", output});
}

// Equal bytes, or a failure naming the first differing frame, row and byte.
inline ::testing::AssertionResult SameFrames(const std::vector<unsigned char>& expected,
                                             const std::vector<unsigned char>& actual,
                                             std::size_t rowSize, std::size_t height) {
  const std::size_t frameSize = rowSize * height;
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "expected " << expected.size() / frameSize << " frames (" << expected.size()
           << " bytes), got " << actual.size() << " bytes";
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      return ::testing::AssertionFailure()
             << "first difference in frame " << i / frameSize << ", row " << i % frameSize / rowSize
             << ", byte " << i % rowSize << ": expected " << int{expected[i]} << ", got "
             << int{actual[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmor::testing
