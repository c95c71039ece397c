// SPDX-License-Identifier: MIT
// libFuzzer entry for the kernels case (fuzz/fuzz_cases.h): a broken promise aborts with its story.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_cases.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Said loudly: a machine without the faster variants compares nothing.
  std::fprintf(stderr, "%s\n", velmor::fuzz::KernelVariantsReport().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string finding = velmor::fuzz::KernelsCase(data, size);
  if (!finding.empty()) {
    std::fprintf(stderr, "velmor fuzz finding (kernels): %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
