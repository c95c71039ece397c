// The GStreamer tests' main: GStreamer's registry lives in a fresh temporary directory (never in
// the home directory) and finds the plug-in in the build tree; the tools the tests start inherit
// both settings.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const velmor::testing::TempDir registryDir;
  setenv("GST_REGISTRY", registryDir.File("registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_PATH", VELMOR_GST_PLUGIN_DIR, 1);
  gst_init(nullptr, nullptr);
  const int result = RUN_ALL_TESTS();
  gst_deinit();
  return result;
}
