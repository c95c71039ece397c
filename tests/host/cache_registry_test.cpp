// SPDX-License-Identifier: MIT
// The run's registry of caches and pools: a buffer that does not fit has every owner sharing the
// budget give back what its caches keep before anything fails, an owner on another thread is
// asked rather than touched, and the error names the frame and what holds the budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/environment.h"
#include "host/frame_cache.h"
#include "host/memory_budget.h"
#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

// 64x16 YUY2: a pitch of 128 bytes, 2048 bytes a buffer.
constexpr std::size_t kBufferBytes = 2048;

host::EnvironmentOptions Budgeted(std::size_t buffers) {
  host::EnvironmentOptions options;
  options.budget = std::make_shared<host::MemoryBudget>(buffers * kBufferBytes);
  return options;
}

// A source of env whose cache is read as a motion mask reads it, and holds its first three frames.
PClip FullSource(host::Environment& env) {
  const PClip source =
      env.Invoke("SceneSource", {AVSValue(64), AVSValue(16), AVSValue("YUY2"), AVSValue(5)})
          .AsClip();
  dynamic_cast<host::CachedClip&>(*source.get()).Read(host::ReadWindowOf("Velmor"));
  for (int n = 0; n < 3; ++n) source->GetFrame(n, &env);
  return source;
}

int CachedFrames(const PClip& clip) {
  return dynamic_cast<const host::CachedClip&>(*clip.get()).Cache().Counts().frames;
}

TEST(CacheRegistry, AnotherOwnersCachesGiveBackBeforeAFrameFails) {
  const host::EnvironmentOptions options = Budgeted(4);
  host::Environment first(options);
  host::Environment second(options);
  const PClip source = FullSource(first);
  ASSERT_EQ(CachedFrames(source), 3);
  ASSERT_EQ(options.budget->Used(), 3 * kBufferBytes);

  // The second environment needs all four buffers: the first one's cache lets go of its frames
  // and its pool frees their buffers.
  const VideoInfo vi = MakeInfo(64, 16, VideoInfo::YUY2, 1);
  std::vector<PVideoFrame> held;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ErrorOf([&] { held.push_back(second.NewVideoFrame(vi)); }), "");
  }
  EXPECT_EQ(CachedFrames(source), 0);
  EXPECT_EQ(first.Frames().HeldBytes(), 0u);
  EXPECT_EQ(options.budget->Used(), 4 * kBufferBytes);

  // Nothing is left to give back: the error names the frame and what holds the budget.
  EXPECT_EQ(ErrorOf([&] { second.NewVideoFrame(vi); }),
            "NewVideoFrame: a 64x16 YUY2 frame (2048 bytes) does not fit in the memory budget of "
            "0 MB, which holds frames of 2 environments 1 MB (--memory MB or VELMOR_MEMORY "
            "raises it)");
  // The first source serves its frames again, computed once more.
  held.clear();
  EXPECT_TRUE(source->GetFrame(0, &first));
}

TEST(CacheRegistry, AnOwnerOnAnotherThreadGivesBackAtItsNextRequest) {
  const host::EnvironmentOptions options = Budgeted(4);
  // The worker's environment and graph are made, used and let go of on its own thread.
  std::unique_ptr<host::Environment> worker;
  PClip source;
  std::thread([&] {
    worker = std::make_unique<host::Environment>(options);
    source = FullSource(*worker);
  }).join();
  host::Environment main(options);
  const VideoInfo vi = MakeInfo(64, 16, VideoInfo::YUY2, 1);
  PVideoFrame one = main.NewVideoFrame(vi);
  // Its frames are not let go of from here: the error says the worker's cache holds them.
  EXPECT_EQ(ErrorOf([&] { main.NewVideoFrame(vi); }),
            "NewVideoFrame: a 64x16 YUY2 frame (2048 bytes) does not fit in the memory budget of "
            "0 MB, which holds frames of 2 environments 1 MB (of them 3 frames that 1 cache "
            "keeps, 1 MB) (--memory MB or VELMOR_MEMORY raises it)");
  EXPECT_EQ(CachedFrames(source), 3);
  std::thread([&] {
    // Asked to give back, the worker does so at its next request, which it then computes.
    EXPECT_TRUE(source->GetFrame(4, worker.get()));
    EXPECT_EQ(CachedFrames(source), 1);
    EXPECT_EQ(worker->Frames().HeldBytes(), kBufferBytes);
    source = PClip();
    worker.reset();
  }).join();
  EXPECT_EQ(ErrorOf([&] { main.NewVideoFrame(vi); }), "");
}

TEST(CacheRegistry, HoldersAreNamedLargestFirst) {
  const auto budget = std::make_shared<host::MemoryBudget>(64 * host::kMegabyte);
  EXPECT_EQ(budget->Holders(), "nothing");
  host::BudgetHold decoder, sheet;
  ASSERT_TRUE(decoder.TryTake(budget, 20 * host::kMegabyte, "the decoder of 'a.mp4'"));
  ASSERT_TRUE(sheet.TryTake(budget, 3 * host::kMegabyte + 1, "the preview sheet"));
  host::EnvironmentOptions options;
  options.budget = budget;
  host::Environment env(options);
  const PVideoFrame frame = env.NewVideoFrame(MakeInfo(1024, 1024, VideoInfo::YUY2, 1));
  EXPECT_EQ(budget->NoRoomFor("a 3840x2160 YUY2 frame (16588800 bytes)"),
            "a 3840x2160 YUY2 frame (16588800 bytes) does not fit in the memory budget of 64 MB, "
            "which holds the decoder of 'a.mp4' 20 MB, the preview sheet 4 MB, frames of 1 "
            "environment 2 MB (--memory MB or VELMOR_MEMORY raises it)");
  sheet.Reset();
  EXPECT_EQ(budget->Holders(), "the decoder of 'a.mp4' 20 MB, frames of 1 environment 2 MB");
  // Many holders: the largest four by name, the others together.
  std::vector<host::BudgetHold> decoders(6);
  for (std::size_t i = 0; i < decoders.size(); ++i) {
    ASSERT_TRUE(decoders[i].TryTake(budget, host::kMegabyte,
                                    "the decoder of 'v" + std::to_string(i) + ".mp4'"));
  }
  EXPECT_EQ(budget->Holders(),
            "the decoder of 'a.mp4' 20 MB, frames of 1 environment 2 MB, the decoder of 'v0.mp4' "
            "1 MB, the decoder of 'v1.mp4' 1 MB, 4 more 4 MB");
}

}  // namespace
}  // namespace velmor::testing
