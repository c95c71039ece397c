// SPDX-License-Identifier: MIT
// The test binary's main, with one addition: after every test no host clip, environment, frame or
// buffer is left alive. A test that leaks one fails itself, by name, rather than a later test
// that counts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/clip.h"
#include "host/frame_pool.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

class LiveObjectsCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    const host::LiveFrameCounts frames = host::LiveFramesInProcess();
    const int clips = host::LiveClips();
    if (clips != 0 || frames.pools != 0 || frames.frames != 0 || frames.buffers != 0) {
      ADD_FAILURE() << "left alive after the test: " << clips << " clips, " << frames.pools
                    << " environments, " << frames.frames << " frames, " << frames.buffers
                    << " buffers";
    }
  }
};

}  // namespace
}  // namespace velmor::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // VideoSource keeps the index of every file it opens in a cache folder: the tests, and the
  // runner's processes they start, keep theirs in a folder of their own, never the user's.
  velmor::testing::TempDir indexCache;
#if defined(_WIN32)
  _putenv_s("VELMOR_INDEX_CACHE", indexCache.Path().string().c_str());
#else
  setenv("VELMOR_INDEX_CACHE", indexCache.Path().c_str(), 1);
#endif
  // Ahead of the result printer (as the flags chose it), so that the failure counts against the
  // test that just ended.
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new velmor::testing::LiveObjectsCheck);
  if (printer) listeners.Append(printer);
  const int status = RUN_ALL_TESTS();
  return status;
}
