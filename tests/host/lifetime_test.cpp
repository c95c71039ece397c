// SPDX-License-Identifier: MIT
// Graphs built and dropped over and over, and the plug-in loaded again and again, leave nothing
// alive: no clip, no frame, no buffer, and (in the sanitized run) no leaked memory.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "host/clip.h"
#include "host/environment.h"
#include "host/script/evaluator.h"

namespace velmor::host {
namespace {

constexpr const char* kGraph =
    "a = SceneSource(40, 6, \"YUY2\", 5)\n"
    "b = SceneSource(40, 6, \"YUY2\", 5).Velmor(mode=3, denoise=false)\n"
    "MaskedMix(a, b, a.Velmor(mode=5))\n";

// Every frame of the clip, so that frames go through the pool and back.
void RenderAll(Environment& env, const PClip& clip) {
  for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) clip->GetFrame(n, &env);
}

bool PluginIsLoaded() {
  void* handle = dlopen(VELMOR_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(Lifetimes, GraphsBuiltAndDroppedManyTimesLeaveNothing) {
  Environment env;
  env.LoadPlugin(VELMOR_PLUGIN_PATH);
  for (int round = 0; round < 200; ++round) {
    {
      const PClip clip = EvaluateScript(env, kGraph).AsClip();
      RenderAll(env, clip);
    }
    ASSERT_EQ(LiveClips(), 0) << "round " << round;
    ASSERT_EQ(env.Frames().LiveFrames(), 0) << "round " << round;
    ASSERT_EQ(env.Frames().LiveBuffers(), 0) << "round " << round;
  }
  // Recycled, not grown: the pool holds what one graph needs at once, the frames its caches keep
  // included.
  EXPECT_LE(env.Frames().BufferCount(), 24u);
}

TEST(Lifetimes, ReloadingThePluginLeavesNothing) {
  ASSERT_FALSE(PluginIsLoaded());
  const std::string load = std::string("LoadPlugin(\"") + VELMOR_PLUGIN_PATH + "\")\n";
  for (int round = 0; round < 50; ++round) {
    Environment env;
    // Loaded again within one script, its functions replaced while a clip of the first load
    // is still in use.
    const PClip clip =
        EvaluateScript(env, load + "a = SceneSource(8, 4).Velmor\n" + load + load + "a.Velmor")
            .AsClip();
    RenderAll(env, clip);
    EXPECT_TRUE(PluginIsLoaded());
  }
  EXPECT_FALSE(PluginIsLoaded());
  EXPECT_EQ(LiveClips(), 0);
  EXPECT_EQ(LiveFramesInProcess().pools, 0);
}

}  // namespace
}  // namespace velmor::host
