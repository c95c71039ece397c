// SPDX-License-Identifier: MIT
// libFuzzer entry for the script case (fuzz/fuzz_cases.h): a broken promise aborts with its story.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_cases.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Held for the whole run, so each case's LoadPlugin does not load the file afresh.
  dlopen(VELMOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string finding = velmor::fuzz::ScriptCase(data, size, VELMOR_PLUGIN_PATH);
  if (!finding.empty()) {
    std::fprintf(stderr, "velmor fuzz finding (script): %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
