// The test binary's main, with one addition: after every test no host clip, environment, frame or
// buffer is left alive. A test that leaks one fails itself, by name, rather than a later test
// that counts.
#include <gtest/gtest.h>

#include "host/clip.h"
#include "host/frame_pool.h"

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
  // Ahead of the result printer (as the flags chose it), so that the failure counts against the
  // test that just ended.
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new velmor::testing::LiveObjectsCheck);
  if (printer) listeners.Append(printer);
  return RUN_ALL_TESTS();
}
