// SPDX-License-Identifier: MIT
// The run's memory budget as the frame pools keep it: every buffer is charged, released buffers
// and cached frames make room before anything fails, and what still does not fit is one error
// naming the budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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

TEST(MemoryBudget, ChargesEveryBufferAndGivesItBackWithTheEnvironment) {
  const host::EnvironmentOptions options = Budgeted(8);
  {
    host::Environment one(options);
    host::Environment two(options);
    const VideoInfo vi = MakeInfo(64, 16, VideoInfo::YUY2, 1);
    PVideoFrame a = one.NewVideoFrame(vi);
    PVideoFrame b = two.NewVideoFrame(vi);
    EXPECT_EQ(options.budget->Used(), 2 * kBufferBytes);
    a = PVideoFrame();
    // Recycled, not charged again.
    a = one.NewVideoFrame(vi);
    EXPECT_EQ(options.budget->Used(), 2 * kBufferBytes);
  }
  EXPECT_EQ(options.budget->Used(), 0u);
  EXPECT_EQ(options.budget->Peak(), 2 * kBufferBytes);
}

TEST(MemoryBudget, ReleasedBuffersAndCachedFramesMakeRoomBeforeItFails) {
  const host::EnvironmentOptions options = Budgeted(4);
  host::Environment env(options);
  {
    // Three frames the source's cache keeps, and a released buffer of another size.
    const PClip source =
        env.Invoke("SceneSource", {AVSValue(64), AVSValue(16), AVSValue("YUY2"), AVSValue(5)})
            .AsClip();
    // Read as a motion mask reads it: its cache keeps three frames.
    dynamic_cast<host::CachedClip&>(*source.get()).Read(host::ReadWindowOf("Velmor"));
    for (int n = 0; n < 3; ++n) source->GetFrame(n, &env);
    env.NewVideoFrame(MakeInfo(32, 16, VideoInfo::YUY2, 1));
    ASSERT_EQ(env.Frames().BufferCount(), 4u);

    const VideoInfo vi = MakeInfo(64, 16, VideoInfo::YUY2, 1);
    std::vector<PVideoFrame> held;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      held.push_back(env.NewVideoFrame(vi));
    }
    EXPECT_EQ(options.budget->Used(), 4 * kBufferBytes);
    EXPECT_EQ(ErrorOf([&] { env.NewVideoFrame(vi); }),
              "NewVideoFrame: a 64x16 YUY2 frame (2048 bytes) does not fit in the memory budget "
              "of 0 MB, which holds frames of 1 environment 1 MB (--memory MB or VELMOR_MEMORY "
              "raises it)");
    EXPECT_EQ(ErrorOf([&] { env.MakeWritable(&held[0]); }), "");
    PVideoFrame shared = held[0];
    EXPECT_EQ(ErrorOf([&] { env.MakeWritable(&shared); }),
              "MakeWritable: a copy of a frame to write (2048 bytes) does not fit in the memory "
              "budget of 0 MB, which holds frames of 1 environment 1 MB (--memory MB or "
              "VELMOR_MEMORY raises it)");
    // The source still serves its frames, computed again.
    held.pop_back();
    EXPECT_TRUE(source->GetFrame(1, &env));
  }
}

TEST(MemoryBudget, ReadsMegabytesFromTheCommandLineAndTheEnvironment) {
  std::size_t bytes = 0;
  EXPECT_TRUE(host::ParseMemoryMegabytes("16", bytes));
  EXPECT_EQ(bytes, std::size_t{16} << 20);
  EXPECT_TRUE(host::ParseMemoryMegabytes("1048576", bytes));
  for (const char* bad : {"", "15", "1048577", "-1", "2G", " 64", "99999999999"}) {
    EXPECT_FALSE(host::ParseMemoryMegabytes(bad, bytes)) << bad;
  }
  const std::size_t most = sizeof(void*) < 8 ? std::size_t{768} << 20 : std::size_t{2048} << 20;
  EXPECT_GE(host::DefaultMemoryBudget(), std::size_t{256} << 20);
  EXPECT_LE(host::DefaultMemoryBudget(), most);
}

// Sources planned before any opens: whatever their sizes and the budget, the caps of all their
// parts add up to the budget at most and none is below what its part needs, so a source that opens
// last still finds its least.
TEST(MemoryBudget, PlannedSourcesAreCappedSoThatEveryOneFits) {
  constexpr std::size_t kMb = host::kMegabyte;
  const struct {
    std::size_t limit;
    std::vector<std::size_t> parts;  // the least of each decoder and each reserve
  } cases[] = {
      {512 * kMb, {6 * kMb, 5 * kMb}},
      {512 * kMb, std::vector<std::size_t>(80, 6 * kMb)},
      {650 * kMb, {205 * kMb, 167 * kMb, 3 * kMb}},
      {100 * kMb, {60 * kMb, 40 * kMb}},  // exactly the budget: no spare
      {64 * kMb, {60 * kMb, 40 * kMb}},   // more than the budget (the check refuses it first)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit / kMb) + " MB, " + std::to_string(c.parts.size()) +
                 " parts");
    host::MemoryBudget budget(c.limit);
    std::size_t least = 0;
    for (std::size_t part : c.parts) least += part;
    budget.PlanSources(least);
    std::size_t capped = 0;
    for (std::size_t part : c.parts) {
      EXPECT_GE(budget.SourceCap(part), part);
      capped += budget.SourceCap(part);
    }
    if (least <= c.limit) {
      EXPECT_LE(capped, c.limit);
    }
  }
  // Nothing planned: the share the count of sources gives.
  host::MemoryBudget unplanned(512 * kMb);
  unplanned.ShareAmongSources(4);
  EXPECT_EQ(unplanned.SourceCap(kMb), unplanned.SourceShare());
}

}  // namespace
}  // namespace velmor::testing
