// SPDX-License-Identifier: MIT
// The render engine with real workers: every frame reaches the receiver once and in order, with
// the bytes one thread gives, at every thread count and with the growing default; a failure is
// the lowest-numbered failing frame's and nothing after it is received; the workers' graphs share
// one source through the run's registry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/engine/render_engine.h"
#include "host/environment.h"
#include "tests/support/fake_clips.h"
#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

constexpr int kWidth = 64, kHeight = 16, kFrames = 60;

// Frame n: every byte of the pattern's frame n exclusive-or its frame n - 1 (a filter that reads
// the frame before, as a motion mask does).
unsigned char Expected(int n, int x, int y) {
  const int before = n > 0 ? n - 1 : 0;
  return static_cast<unsigned char>(test::PatternByte(n, x, y, 0) ^
                                    test::PatternByte(before, x, y, 0));
}

// The frames received, their rows packed, and the counts Done was told.
class Recorder : public engine::FrameReceiver {
 public:
  explicit Recorder(bool takes) : takes_(takes) {}
  bool TakesFrames() const override { return takes_; }
  void Receive(const VideoFrame& frame) override {
    Bytes bytes;
    for (int y = 0; y < frame.GetHeight(); ++y) {
      const unsigned char* row =
          frame.GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame.GetPitch();
      bytes.insert(bytes.end(), row, row + frame.GetRowSize());
    }
    frames.push_back(std::move(bytes));
  }
  void Done(int count) override { done.push_back(count); }

  std::vector<Bytes> frames;
  std::vector<int> done;

 private:
  bool takes_;
};

AVSValue CreatePattern(AVSValue, void* userData, IScriptEnvironment*) {
  ++*static_cast<std::atomic<int>*>(userData);
  return AVSValue(PClip(
      new test::PatternSource(test::MakeVideoInfo(kWidth, kHeight, VideoInfo::YUY2, kFrames))));
}

// The graph every environment builds: a shared Pattern() source under a filter that reads n - 1
// and n, and fails at the frames in failing (its message names the frame).
PClip BuildGraph(host::Environment& env, std::atomic<int>& opens, const std::vector<int>& failing) {
  if (!env.FindFunction("Pattern")) {
    env.AddFunction("Pattern", "", CreatePattern, &opens);
    env.ShareFunction("Pattern");
  }
  const PClip source = env.Invoke("Pattern", {}).AsClip();
  const VideoInfo vi = source->GetVideoInfo();
  return new test::ScriptedFilter(
      vi, source,
      [failing](int n, IScriptEnvironment* e, const PClip& child, const VideoInfo& info) {
        for (const int bad : failing)
          if (n == bad) e->ThrowError("Filter: frame %d failed", n);
        const PVideoFrame now = child->GetFrame(n, e);
        const PVideoFrame before = child->GetFrame(n > 0 ? n - 1 : 0, e);
        PVideoFrame out = e->NewVideoFrame(info);
        for (int y = 0; y < info.height; ++y) {
          for (int x = 0; x < info.RowSize(); ++x) {
            out->GetWritePtr()[y * out->GetPitch() + x] =
                static_cast<unsigned char>(now->GetReadPtr()[y * now->GetPitch() + x] ^
                                           before->GetReadPtr()[y * before->GetPitch() + x]);
          }
        }
        return out;
      });
}

struct Case {
  const char* name;
  int threads;
  bool defaultThreads;
  bool takes;        // the receiver reads the frames
  bool budget;       // a memory budget: the first frames probe the graph on the main one
  int first, count;  // the range asked for
  std::vector<int> failing;
  int received;       // frames that reach the receiver
  const char* error;  // the render's error, or null
};

// GoogleTest shows a case by its name, not by its bytes (padding included).
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RenderEngineTest : public ::testing::TestWithParam<Case> {};

const Case kCases[] = {
    {"one_thread", 1, false, true, false, 0, kFrames, {}, kFrames, nullptr},
    {"three_threads", 3, false, true, false, 0, kFrames, {}, kFrames, nullptr},
    {"eight_threads_a_range", 8, false, true, false, 7, 33, {}, 33, nullptr},
    {"growing_default", 6, true, true, false, 0, kFrames, {}, kFrames, nullptr},
    {"under_a_budget", 4, false, true, true, 0, kFrames, {}, kFrames, nullptr},
    {"frames_dropped", 4, false, false, false, 0, kFrames, {}, 0, nullptr},
    {"lowest_failure_wins",
     4,
     false,
     true,
     false,
     0,
     kFrames,
     {41, 23, 50},
     23,
     "Filter: frame 23 failed"},
    {"failure_in_the_probe", 4, false, true, true, 0, kFrames, {1}, 1, "Filter: frame 1 failed"},
    {"failure_at_the_last_frame",
     5,
     true,
     true,
     false,
     0,
     kFrames,
     {kFrames - 1},
     kFrames - 1,
     "Filter: frame 59 failed"},
};

INSTANTIATE_TEST_SUITE_P(Runs, RenderEngineTest, ::testing::ValuesIn(kCases),
                         [](const auto& run) { return std::string(run.param.name); });

TEST_P(RenderEngineTest, FramesComeInOrderWithOneThreadsBytes) {
  const Case& c = GetParam();
  std::atomic<int> opens{0};
  std::string error;
  Recorder recorder(c.takes);
  {
    host::EnvironmentOptions options;
    if (c.budget) options.budget = std::make_shared<host::MemoryBudget>(std::size_t{64} << 20);
    engine::ShareSources(options);
    host::Environment env(options);
    const PClip clip = BuildGraph(env, opens, c.failing);
    const engine::GraphBuilder build = [&](host::Environment& worker) {
      return BuildGraph(worker, opens, c.failing);
    };
    engine::RenderRequest request;
    request.first = c.first;
    request.count = c.count;
    request.threads = c.threads;
    request.defaultThreads = c.defaultThreads;
    try {
      engine::Render(*clip.get(), env, build, request, recorder);
    } catch (const AvisynthError& e) {
      error = e.msg;
    }
  }
  EXPECT_EQ(error, c.error ? c.error : "");
  EXPECT_EQ(opens, 1) << "every graph shares one source";
  const int done = c.error ? c.received : c.count;
  ASSERT_EQ(recorder.done.size(), static_cast<std::size_t>(done));
  for (int i = 0; i < done; ++i) EXPECT_EQ(recorder.done[static_cast<std::size_t>(i)], i + 1);
  ASSERT_EQ(recorder.frames.size(), static_cast<std::size_t>(c.takes ? c.received : 0));
  for (std::size_t i = 0; i < recorder.frames.size(); ++i) {
    const int n = c.first + static_cast<int>(i);
    Bytes expected;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth * 2; ++x) expected.push_back(Expected(n, x, y));
    ASSERT_EQ(recorder.frames[i], expected) << "frame " << n;
  }
}

// A worker whose graph is not the main one's, or cannot be built, fails the render with its
// error, and the caller's thread reports it.
TEST(RenderEngine, AWorkerGraphThatDiffersOrFailsFailsTheRender) {
  struct Build {
    const char* name;
    std::function<PClip(host::Environment&)> build;
    const char* error;
  };
  const Build builds[] = {
      {"different",
       [](host::Environment&) {
         return PClip(new test::PatternSource(
             test::MakeVideoInfo(kWidth, kHeight + 2, VideoInfo::YUY2, kFrames)));
       },
       "the script gave a different clip when evaluated again"},
      {"throws", [](host::Environment&) -> PClip { throw std::runtime_error("no plug-in here"); },
       "no plug-in here"},
  };
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    host::Environment env{host::EnvironmentOptions{}};
    const PClip clip =
        new test::PatternSource(test::MakeVideoInfo(kWidth, kHeight, VideoInfo::YUY2, kFrames));
    Recorder recorder(true);
    engine::RenderRequest request;
    request.count = kFrames;
    request.threads = 3;
    try {
      engine::Render(*clip.get(), env, b.build, request, recorder);
      ADD_FAILURE() << "rendered";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), b.error);
    }
    EXPECT_LT(recorder.frames.size(), static_cast<std::size_t>(kFrames));
  }
}

// A frame not of the clip's size never reaches the receiver, on the caller's graph or a worker's.
TEST(RenderEngine, AFrameOfAnotherSizeFailsTheRenderAtEveryThreadCount) {
  const auto build = [](host::Environment&) {
    const VideoInfo taller = test::MakeVideoInfo(kWidth, kHeight + 2, VideoInfo::YUY2, kFrames);
    return PClip(
        new test::ScriptedFilter(test::MakeVideoInfo(kWidth, kHeight, VideoInfo::YUY2, kFrames),
                                 new test::PatternSource(taller),
                                 [](int n, IScriptEnvironment* env, const PClip& child,
                                    const VideoInfo&) { return child->GetFrame(n, env); }));
  };
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    host::Environment env{host::EnvironmentOptions{}};
    const PClip clip = build(env);
    Recorder recorder(true);
    engine::RenderRequest request;
    request.first = 5;
    request.count = 10;
    request.threads = threads;
    try {
      engine::Render(*clip.get(), env, build, request, recorder);
      ADD_FAILURE() << "rendered";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "frame 5 does not have the clip's size");
    }
    EXPECT_TRUE(recorder.frames.empty());
  }
}

}  // namespace
}  // namespace velmor::testing
