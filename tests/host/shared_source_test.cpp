// SPDX-License-Identifier: MIT
// Sources shared by the environments of a run: opened once, called from one thread at a time and
// in order, each environment handed frames of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/environment.h"
#include "host/script/evaluator.h"
#include "host/sources/shared_source.h"
#include "host/sources/two_step_source.h"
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
  std::atomic<int> converted{0};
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

// The same frames in two steps: decoding (recorded as GetFrame's requests are) gives the frame's
// bytes as a picture, and converting writes them, and garbage into the room past the rows that a
// conversion may use. Frame kBadConversion does not convert.
constexpr int kBadConversion = 23;

class TwoStepRecordingSource : public RecordingSource, public host::TwoStepSource {
 public:
  struct Bytes_ : Picture {
    Bytes bytes;
  };
  TwoStepRecordingSource(Seen& seen, std::vector<Bytes> frames)
      : RecordingSource(seen, frames), seen_(seen), frames_(std::move(frames)) {}

  std::shared_ptr<const Picture> DecodePicture(int n, IScriptEnvironment*) override {
    if (seen_.inside.fetch_add(1) != 0) seen_.overlapped = true;
    {
      const std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.requests.push_back(n);
    }
    auto picture = std::make_shared<Bytes_>();
    picture->bytes = frames_[static_cast<std::size_t>(n)];
    seen_.inside.fetch_sub(1);
    return picture;
  }
  int ConvertedRowSize() const override { return kRowSize + 8; }
  int ConvertedHeight() const override { return kHeight + 1; }
  void ConvertPicture(const Picture& picture, unsigned char* dst, int pitch) const override {
    const Bytes& bytes = static_cast<const Bytes_&>(picture).bytes;
    if (bytes == frames_[kBadConversion]) throw std::runtime_error("Recorded: cannot convert it");
    for (int y = 0; y < ConvertedHeight(); ++y) {
      unsigned char* row = dst + static_cast<std::ptrdiff_t>(y) * pitch;
      std::memset(row, 0xEE, static_cast<std::size_t>(ConvertedRowSize()));
      if (y < kHeight) std::memcpy(row, bytes.data() + y * kRowSize, kRowSize);
    }
    ++seen_.converted;
  }

 private:
  static constexpr int kRowSize = kWidth * 2;
  Seen& seen_;
  std::vector<Bytes> frames_;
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
  if (args[1].AsBool(false)) return AVSValue(PClip(new TwoStepRecordingSource(*seen, Frames())));
  return AVSValue(PClip(new RecordingSource(*seen, Frames())));
}

// An environment of a run, with the recording function registered and shared.
class RunEnvironment : public host::Environment {
 public:
  RunEnvironment(const host::EnvironmentOptions& options, Seen& seen) : host::Environment(options) {
    LoadPlugin(VELMOR_PLUGIN_PATH);
    AddFunction("Recorded", "[fail]b[two_steps]b", CreateRecorded, &seen);
    ShareFunction("Recorded");
  }
};

host::EnvironmentOptions RunOptions() {
  host::EnvironmentOptions options;
  options.sharedSources = std::make_shared<host::SharedSources>(options);
  return options;
}

// A source decoded and converted in one step, and one in two (decoded in order on one thread,
// converted on several).
class SharedSourcesTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Steps, SharedSourcesTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "two" : "one"; });

TEST_P(SharedSourcesTest, WorkersOnThreadsShareOneSourceCalledInOrderAndAreLentItsFrames) {
  const bool twoSteps = GetParam();
  const std::string source = twoSteps ? "Recorded(two_steps=true)" : "Recorded()";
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
        const PClip clip = host::EvaluateScript(env, source + ".Velmor(strength=-1)").AsClip();
        const PClip direct = host::WithoutCache(host::EvaluateScript(env, source).AsClip());
        // Frames taken in turn, as a render's workers take them: each asks for n - 1 and n.
        for (int n = next++; n < kFrames; n = next++) {
          if (twoSteps && n == kBadConversion) {
            // A conversion's failure is the frame's; the frames after it still come.
            try {
              direct->GetFrame(n, &env);
              ++wrong;
            } catch (const AvisynthError& error) {
              if (std::string(error.msg) != "Recorded: cannot convert it") ++wrong;
            }
            continue;
          }
          if (!twoSteps || n != kBadConversion + 1) clip->GetFrame(n, &env);
          // The cache's rows, lent: read-only, so a filter that writes gets a copy of its own.
          const PVideoFrame frame = direct->GetFrame(n, &env);
          if (!env.Frames().Owns(frame.get()) || frame->IsWritable() ||
              frame->GetRowSize() != kWidth * 2 || frame->GetHeight() != kHeight ||
              FrameBytes(frame) != expected[static_cast<size_t>(n)]) {
            ++wrong;
          }
          PVideoFrame own = frame;
          if (!env.MakeWritable(&own) || !own->IsWritable() ||
              own->GetReadPtr() == frame->GetReadPtr() ||
              FrameBytes(own) != expected[static_cast<size_t>(n)]) {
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
  if (twoSteps) {
    EXPECT_EQ(seen.converted, kFrames - 1) << "each frame is converted once";
  }
}

// A frame lent keeps the cache's rows for as long as it is held, however far the source has moved
// on, and the loan ends with its last handle. A pool that guards its frames gets copies instead:
// a guard needs rows of its own pool around them.
TEST_P(SharedSourcesTest, ALentFrameKeepsItsRowsUntilReleased) {
  const std::string source = GetParam() ? "Recorded(two_steps=true)" : "Recorded()";
  const std::vector<Bytes> expected = Frames();
  Seen seen;
  {
    RunEnvironment env(RunOptions(), seen);
    const PClip clip = host::WithoutCache(host::EvaluateScript(env, source).AsClip());
    PVideoFrame first = clip->GetFrame(0, &env);
    // Far past the few frames the cache keeps, whose buffers it reuses.
    for (int n = 1; n < kBadConversion; ++n) {
      EXPECT_EQ(FrameBytes(clip->GetFrame(n, &env)), expected[static_cast<size_t>(n)]) << n;
    }
    EXPECT_EQ(FrameBytes(first), expected[0]);
    first = PVideoFrame();
    const PVideoFrame last = clip->GetFrame(kFrames - 1, &env);
    EXPECT_EQ(env.Frames().BorrowedBuffers(), 1) << "the loans of released frames end";
    EXPECT_FALSE(last->IsWritable());
  }
  host::EnvironmentOptions guarded = RunOptions();
  guarded.guard = host::GuardMode::kCanary;
  RunEnvironment env(guarded, seen);
  const PClip clip = host::WithoutCache(host::EvaluateScript(env, source).AsClip());
  const PVideoFrame frame = clip->GetFrame(3, &env);
  EXPECT_TRUE(frame->IsWritable());
  EXPECT_EQ(FrameBytes(frame), expected[3]);
  EXPECT_EQ(env.Frames().BorrowedBuffers(), 0);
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

// Sharing is a mark on the function, decided as the graph is built: the function itself is
// called as registered, and one registered again in its place (as a plug-in may) is not shared.
TEST(SharedSources, ASharedFunctionStaysAsRegisteredAndARegistrationInItsPlaceIsNotShared) {
  Seen seen;
  const host::EnvironmentOptions options = RunOptions();
  RunEnvironment one(options, seen);
  RunEnvironment two(options, seen);
  const host::FunctionEntry* entry = one.FindFunction("recorded");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->shared);
  EXPECT_EQ(entry->apply, &CreateRecorded);
  const PClip a = host::EvaluateScript(one, "Recorded()").AsClip();
  const PClip b = host::EvaluateScript(two, "Recorded()").AsClip();
  EXPECT_EQ(seen.opens, 1);
  two.AddFunction("Recorded", "[fail]b[two_steps]b", CreateRecorded, &seen);
  EXPECT_FALSE(two.FindFunction("Recorded")->shared);
  const PClip c = host::EvaluateScript(two, "Recorded()").AsClip();
  EXPECT_EQ(seen.opens, 2);
}

}  // namespace
}  // namespace velmor::testing
