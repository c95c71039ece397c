// SPDX-License-Identifier: MIT
// libFuzzer entry for the video_source case (fuzz/fuzz_cases.h): a broken promise aborts with its
// story.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string finding = velmor::fuzz::VideoSourceCase(data, size);
  if (!finding.empty()) {
    std::fprintf(stderr, "velmor fuzz finding (video_source): %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
