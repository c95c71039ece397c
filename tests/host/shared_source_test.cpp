// Sources shared by the environments of a run: opened once, called from one thread at a time and
// in order, each environment handed frames of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/environment.h"
#include "host/script/evaluator.h"
#include "host/sources/shared_source.h"
#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

constexpr int kWidth = 16, kHeight = 2, kFrames = 40;

// What the shared function saw: how often it opened, and the frames its clips were asked for.
struct Seen {
  std::atomic<int> opens{0};
  std::atomic<int> inside{0};  // requests running now
  bool overlapped = false;
  std::mutex mutex;
  std::vector<int> requests;
};

class RecordingSource : public MemoryClip {
 public:
  RecordingSource(Seen& seen, std::vector<Bytes> frames)
      : MemoryClip(MakeInfo(kWidth, kHeight, VideoInfo::YUY2, 0), std::move(frames)), seen_(seen) {}
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    if (seen_.inside.fetch_add(1) != 0) seen_.overlapped = true;
    {
      const std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.requests.push_back(n);
    }
    PVideoFrame frame = MemoryClip::GetFrame(n, env);
    seen_.inside.fetch_sub(1);
    return frame;
  }

 private:
  Seen& seen_;
};

std::vector<Bytes> Frames() {
  std::vector<Bytes> frames;
  for (int n = 0; n < kFrames; ++n)
    frames.push_back(Yuy2Frame(kWidth, kHeight, static_cast<uint8_t>(n)));
  return frames;
}

AVSValue CreateRecorded(AVSValue args, void* userData, IScriptEnvironment* env) {
  if (args[0].AsBool(false)) env->ThrowError("Recorded: cannot open it");
  auto* seen = static_cast<Seen*>(userData);
  ++seen->opens;
  return AVSValue(PClip(new RecordingSource(*seen, Frames())));
}

// An environment of a run, with the recording function registered and shared.
class RunEnvironment : public host::Environment {
 public:
  RunEnvironment(const host::EnvironmentOptions& options, Seen& seen) : host::Environment(options) {
    LoadPlugin(VELMOR_PLUGIN_PATH);
    AddFunction("Recorded", "[fail]b", CreateRecorded, &seen);
    host::ShareAcrossWorkers(*this, "Recorded");
  }
};

host::EnvironmentOptions RunOptions() {
  host::EnvironmentOptions options;
  options.sharedSources = std::make_shared<host::SharedSources>(options);
  return options;
}

TEST(SharedSources, WorkersOnThreadsShareOneSourceCalledInOrderAndGetFramesOfTheirOwn) {
  Seen seen;
  const host::EnvironmentOptions options = RunOptions();
  // As a render keeps the frames its workers have in flight; here any worker may lag any amount.
  options.sharedSources->KeepFrames(kFrames);
  constexpr int kWorkers = 4;
  const std::vector<Bytes> expected = Frames();
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      try {
        RunEnvironment env(options, seen);
        const PClip clip = host::EvaluateScript(env, "Recorded().Velmor(strength=-1)").AsClip();
        const PClip source = host::EvaluateScript(env, "Recorded()").AsClip();
        // Frames taken in turn, as a render's workers take them: each asks for n - 1 and n.
        for (int n = next++; n < kFrames; n = next++) {
          clip->GetFrame(n, &env);
          const PVideoFrame frame = host::WithoutCache(source)->GetFrame(n, &env);
          if (!env.Frames().Owns(frame.get()) || !frame->IsWritable() ||
              FrameBytes(frame) != expected[static_cast<size_t>(n)]) {
            ++wrong;
          }
        }
      } catch (...) {
        ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen.opens, 1);
  EXPECT_FALSE(seen.overlapped) << "the source was called from two threads at once";
  EXPECT_EQ(wrong, 0);
  // Decoded in order, each frame once.
  std::vector<int> inOrder(kFrames);
  for (int n = 0; n < kFrames; ++n) inOrder[static_cast<size_t>(n)] = n;
  EXPECT_EQ(seen.requests, inOrder);
}

TEST(SharedSources, OpenErrorsReachTheScriptAndUnsharedRunsOpenTheirOwn) {
  Seen seen;
  {
    RunEnvironment env(RunOptions(), seen);
    try {
      host::EvaluateScript(env, "a = 1\nRecorded(fail=true)");
      FAIL() << "opened";
    } catch (const host::ScriptError& error) {
      EXPECT_EQ(error.Message(), "Recorded: cannot open it");
      EXPECT_EQ(error.Line(), 2);
    }
  }
  // Without a run's SharedSources, every environment opens its own, as registered.
  host::EnvironmentOptions alone;
  RunEnvironment one(alone, seen);
  RunEnvironment two(alone, seen);
  const PClip a = host::EvaluateScript(one, "Recorded()").AsClip();
  const PClip b = host::EvaluateScript(two, "Recorded()").AsClip();
  EXPECT_EQ(seen.opens, 2);
}

}  // namespace
}  // namespace velmor::testing
