// SPDX-License-Identifier: MIT
// The frame cache after every clip a script makes: each frame of a clip is computed once while
// it is in demand, a frame the cache holds is never written in place by one of its consumers, and
// a graph deeper than the render stack holds fails when the script builds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "host/environment.h"
#include "host/frame_cache.h"
#include "host/script/evaluator.h"
#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

constexpr int kWidth = 16, kHeight = 4, kFrames = 6;

// CountedSource(): a YUY2 source whose every frame differs, counting the requests for each frame.
struct SourceRequests {
  std::map<int, int> perFrame;
  int total = 0;
};

class CountedSource : public MemoryClip {
 public:
  CountedSource(SourceRequests& counts, const std::vector<Bytes>& frames)
      : MemoryClip(MakeInfo(kWidth, kHeight, VideoInfo::YUY2, 0), frames), requests_(counts) {}
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    ++requests_.perFrame[n];
    ++requests_.total;
    return MemoryClip::GetFrame(n, env);
  }

 private:
  SourceRequests& requests_;
};

std::vector<Bytes> SourceFrames() {
  std::vector<Bytes> frames;
  for (int n = 0; n < kFrames; ++n) {
    Bytes frame = Yuy2Frame(kWidth, kHeight, static_cast<uint8_t>(40 * n));
    // A moving bright block, so that masks and merges have something to mark.
    for (int x = 0; x < 8; ++x) frame[static_cast<size_t>(2 * ((n * 2 + x) % kWidth))] = 250;
    frames.push_back(std::move(frame));
  }
  return frames;
}

AVSValue CreateCountedSource(AVSValue, void* userData, IScriptEnvironment*) {
  return AVSValue(
      PClip(new CountedSource(*static_cast<SourceRequests*>(userData), SourceFrames())));
}

class FrameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { env.AddFunction("CountedSource", "", CreateCountedSource, &requests); }
  void RenderInOrder(const PClip& clip) {
    for (int n = 0; n < kFrames; ++n) clip->GetFrame(n, &env);
  }
  SourceRequests requests;
  PluginEnvironment env;
};

// Scripts that use one source in several places, and deep ones; rendered frame by frame in
// order, the source is asked for each of its frames once.
TEST_F(FrameCacheTest, EachSourceFrameIsComputedOnceForScriptsThatReuseClips) {
  std::string nested = "x = CountedSource()\n";
  for (int level = 0; level < 10; ++level) nested += "x = MaskedMix(x, x, x.Velmor())\n";
  nested += "x\n";
  std::string chain = "CountedSource()";
  for (int level = 0; level < 100; ++level) chain += ".Velmor()";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"typical", "a = CountedSource()\nMaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))"},
      {"10 nested levels", nested},
      {"100 chained calls", chain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests = {};
    {
      const PClip clip = host::EvaluateScript(env, c.script).AsClip();
      RenderInOrder(clip);
    }
    EXPECT_EQ(requests.total, kFrames);
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(requests.perFrame[n], 1) << "frame " << n;
  }
}

// The caches keep what the filters reading them ask for: a clip a motion mask reads keeps three
// frames, one that only a merge or Trim reads keeps one, and so does one nobody reads.
TEST_F(FrameCacheTest, EachCacheKeepsWhatItsReadersAskFor) {
  const struct {
    const char* script;
    int capacity;
  } cases[] = {
      {"a = CountedSource()\na", 1},
      {"a = CountedSource()\nb = a.Velmor()\na", 3},
      {"a = CountedSource()\nb = MaskedMix(a, a, a)\na", 1},
      {"a = CountedSource()\nb = Trim(a, 1)\na", 1},
      {"a = CountedSource()\nb = a.Velmor()\nc = MaskedMix(a, b, a)\nb", 1},
      {"a = CountedSource()\nb = a.Velmor()\nc = MaskedMix(a, b, a)\na", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const PClip clip = host::EvaluateScript(env, c.script).AsClip();
    EXPECT_EQ(dynamic_cast<const host::CachedClip&>(*clip.get()).Cache().Capacity(), c.capacity);
  }
}

// Frames asked for in a few patterns, straight from a cache of each capacity.
TEST(FrameCacheCounts, HitsAndMissesFollowTheRequests) {
  const struct {
    const char* name;
    host::ReadWindow window;
    std::vector<int> requests;
    int capacity;
    std::uint64_t hits, misses;
  } cases[] = {
      // A motion mask's n - 1 and n, in order: every frame is computed once.
      {"mask in order", {1, 0}, {0, 0, 0, 1, 1, 2, 2, 3}, 3, 4, 4},
      // Backwards, n - 1 is new each time and n was the last frame's n - 1.
      {"mask backwards", {1, 0}, {2, 3, 1, 2, 0, 1}, 3, 2, 4},
      // A merge reads n once from each input, three inputs being one clip.
      {"merge of one clip", {0, 0}, {0, 0, 0, 1, 1, 1}, 1, 4, 2},
      // One frame kept: going back and forth between two computes each again.
      {"merge back and forth", {0, 0}, {0, 1, 0, 1}, 1, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Environment env;  // outlives the cache, which holds its frames
    host::FrameCache cache(nullptr, 1);
    cache.Grow(host::CacheFramesFor(c.window));
    EXPECT_EQ(cache.Capacity(), c.capacity);
    for (int n : c.requests) {
      if (!cache.Find(n)) cache.Keep(n, env.NewFrame(16, 2));
    }
    const host::CacheCounts counts = cache.Counts();
    EXPECT_EQ(counts.hits, c.hits);
    EXPECT_EQ(counts.misses, c.misses);
    EXPECT_LE(counts.frames, c.capacity);
    // Each frame's rows as the pool lays them (the pitch a checked run pads out too).
    const std::size_t each = static_cast<std::size_t>(env.NewFrame(16, 2)->GetPitch()) * 2;
    EXPECT_EQ(counts.bytes, static_cast<std::size_t>(counts.frames) * each);
  }
}

// Out of order, a frame may be computed again once it has left the cache, but the cost stays
// linear in the script's calls: the nested script's source is asked for a bounded number of
// frames per frame rendered, however deep it is.
TEST_F(FrameCacheTest, OutOfOrderRequestsStayLinearInTheDepth) {
  int previous = 0;
  for (int levels : {5, 10}) {
    std::string nested = "x = CountedSource()\n";
    for (int level = 0; level < levels; ++level) nested += "x = MaskedMix(x, x, x.Velmor())\n";
    nested += "x\n";
    requests = {};
    {
      const PClip clip = host::EvaluateScript(env, nested).AsClip();
      for (int n : {5, 1, 3, 0, 4, 2}) clip->GetFrame(n, &env);
    }
    // Frame n of level k needs frames n - k .. n of the source: at most levels + 1 each.
    EXPECT_LE(requests.total, kFrames * (levels + 1)) << levels << " levels";
    if (previous) {
      EXPECT_LE(requests.total, 3 * previous) << levels << " levels";
    }
    previous = requests.total;
  }
}

// MaskedMix merges into its base frame, made writable: the base clip's cache holds the frame
// too, so the merge must work on a copy, and the base's frame stays as the source made it.
TEST_F(FrameCacheTest, AFrameTheCacheHoldsIsNeverWrittenInPlace) {
  host::ScriptDetails details;
  const PClip mix =
      host::EvaluateScript(
          env,
          "a = CountedSource()\nmask = a.Velmor(strength=-1, denoise=false)\nMaskedMix(a, "
          "a.Velmor(), mask)",
          details)
          .AsClip();
  const PClip base = details.variables.at(0).second.AsClip();
  const std::vector<Bytes> frames = SourceFrames();
  for (int n = 0; n < kFrames; ++n) {
    const PVideoFrame merged = mix->GetFrame(n, &env);
    EXPECT_NE(FrameBytes(merged), frames[static_cast<size_t>(n)]) << "frame " << n;
    EXPECT_EQ(FrameBytes(base->GetFrame(n, &env)), frames[static_cast<size_t>(n)]) << "frame " << n;
  }
  EXPECT_EQ(requests.total, kFrames);
}

TEST_F(FrameCacheTest, DroppedFramesAreComputedAgain) {
  const PClip clip = host::EvaluateScript(env, "CountedSource().Velmor()").AsClip();
  clip->GetFrame(2, &env);
  EXPECT_EQ(requests.total, 2);
  clip->GetFrame(2, &env);
  EXPECT_EQ(requests.total, 2);
  env.DropCachedFrames();
  clip->GetFrame(2, &env);
  EXPECT_EQ(requests.total, 4);
}

TEST(GraphDepth, AChainDeeperThanTheRenderStackHoldsFailsWhenBuilt) {
  host::EnvironmentOptions options = PoisonedOptions();
  options.maxGraphDepth = 10;
  host::Environment env(options);
  env.LoadPlugin(VELMOR_PLUGIN_PATH);
  std::string chain = "SceneSource(16, 4)";
  for (int level = 0; level < 9; ++level) chain += ".Velmor()";
  EXPECT_NO_THROW(host::EvaluateScript(env, chain));
  try {
    host::EvaluateScript(env, "a = " + chain + "\nb = a.Velmor()");
    FAIL() << "a graph of 11 calls was built";
  } catch (const host::ScriptError& error) {
    EXPECT_EQ(error.Message(),
              "Velmor: the script's graph would be 11 calls deep; the most is 10, what the "
              "render threads' stack holds");
    EXPECT_EQ(error.Line(), 2);
  }
}

}  // namespace
}  // namespace velmor::testing
