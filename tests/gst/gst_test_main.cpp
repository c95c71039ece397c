// SPDX-License-Identifier: MIT
// The GStreamer tests' main: GStreamer's registry lives in a fresh temporary directory (never in
// the home directory) and finds the plug-in in the build tree; the tools the tests start inherit
// both settings.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

#if defined(VELMOR_GST_SANITIZED)
// GLib and GStreamer keep some memory for the life of the process; LeakSanitizer would report it.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const velmor::testing::TempDir registryDir;
  setenv("GST_REGISTRY", registryDir.File("registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_PATH", VELMOR_GST_PLUGIN_DIR, 1);
#if defined(VELMOR_GST_SANITIZED)
  // The registry scanner is an unsanitized program, which cannot load the sanitized plug-in.
  setenv("GST_REGISTRY_FORK", "no", 1);
#endif
  gst_init(nullptr, nullptr);
  const int result = RUN_ALL_TESTS();
  gst_deinit();
  return result;
}
