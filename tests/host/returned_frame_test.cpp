// SPDX-License-Identifier: MIT
// The host checks every frame a filter returns against the filter's clip before passing it on.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "host/environment.h"
#include "host/plugin_loader.h"
#include "tests/support/fake_clips.h"

namespace velmor::host {
namespace {

using test::MakeVideoInfo;
using test::ScriptedFilter;

// A YUY2 clip of 4 x 4 pixels: rows of 8 bytes.
const VideoInfo kClip = MakeVideoInfo(4, 4, VideoInfo::YUY2);

// A clip description paired with a body that may break it. The test runs the body inside a
// ScriptedFilter that claims to make that clip.
struct ReturnCase {
  const char* name;
  VideoInfo clip;             // what the filter says it makes
  ScriptedFilter::Body body;  // what it returns instead
  const char* expected;       // part of the error; null when the frame is fine
};

// A pool of no environment, made when a case asks for it and gone when the test ends.
std::unique_ptr<FramePool>& ForeignPoolHolder() {
  // Kept in a function of its own so that the test can reset the same pointer that ForeignPool
  // fills.
  static std::unique_ptr<FramePool> pool;
  return pool;
}

// Makes the pool on first use and hands out the same one for the remaining guard modes, until the
// test resets the holder.
FramePool& ForeignPool() {
  if (!ForeignPoolHolder()) ForeignPoolHolder() = std::make_unique<FramePool>();
  return *ForeignPoolHolder();
}

// The frame comes from the environment under test, so its shape can be wrong but not its origin.
PVideoFrame FrameOf(IScriptEnvironment* env, int width, int height, unsigned char type) {
  return env->NewVideoFrame(MakeVideoInfo(width, height, type));
}

// By name: gtest would otherwise print the case's bytes, padding and all.
void PrintTo(const ReturnCase& c, std::ostream* os) {
  *os << c.name;
}

class ReturnedFrameTest : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ReturnedFrameTest, ChecksTheFrameAgainstTheClip) {
  const ReturnCase& c = GetParam();
  // The check must give the same verdict in each guard mode. A new environment is made for each,
  // since the mode is one of its options.
  for (GuardMode guard : {GuardMode::kOff, GuardMode::kCanary, GuardMode::kFlush}) {
    SCOPED_TRACE(GuardModeName(guard));
    EnvironmentOptions options;
    options.guard = guard;
    Environment env(options);
    // The FilterClip is the host's wrapper: the frame is asked of it, not of the ScriptedFilter
    // inside, and its name is what the error must start with.
    PClip filter(
        new FilterClip("BadFilter", PClip(new ScriptedFilter(c.clip, PClip(), c.body)), nullptr));
    if (!c.expected) {
      // Frame 3 here and below, because the "NoFrame" case expects that number in its message.
      PVideoFrame frame = filter->GetFrame(3, &env);
      EXPECT_TRUE(frame);
      continue;
    }
    try {
      filter->GetFrame(3, &env);
      ADD_FAILURE() << "the host passed on a bad frame";
    } catch (const AvisynthError& error) {
      const std::string message = error.msg;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("BadFilter: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
  // By now the loop's environments, filters and frames are gone, so no frame still points into the
  // pool being destroyed.
  ForeignPoolHolder().reset();
}

// Copies kClip, which is defined earlier in this file and is therefore initialised first.
const ReturnCase kReturnCases[] = {
    {"RightFrame", kClip,
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi) {
       return env->NewVideoFrame(vi);
     },
     nullptr},
    {"NoFrame", kClip,
     [](int, IScriptEnvironment*, const PClip&, const VideoInfo&) { return PVideoFrame(); },
     "returned no frame for frame 3"},
    {"WiderRows", kClip,
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo&) {
       // Five YUY2 pixels take 10 bytes, against the clip's 8.
       return FrameOf(env, 5, 4, VideoInfo::YUY2);
     },
     "returned a frame of 10x4 bytes for a clip of 8x4"},
    {"FewerRows", kClip,
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo&) {
       return FrameOf(env, 4, 3, VideoInfo::YUY2);
     },
     "returned a frame of 8x3 bytes for a clip of 8x4"},
    {"OtherPixelType", kClip,
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo&) {
       // Four pixels of 4 bytes make rows of 16 bytes: a wrong pixel type shows through the row
       // size, as the height is right.
       return FrameOf(env, 4, 4, VideoInfo::BGR32);
     },
     "returned a frame of 16x4 bytes for a clip of 8x4"},
    {"EmptyFrameForAClip", kClip,
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo&) {
       return FrameOf(env, 0, 0, VideoInfo::YUY2);
     },
     "returned a frame of 0x0 bytes for a clip of 8x4"},
    {"UnknownPixelType", MakeVideoInfo(4, 4, VideoInfo::UNKNOWN),
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo&) {
       // The frame itself is well formed; the clip's own description is what gets refused.
       return FrameOf(env, 4, 4, VideoInfo::YUY2);
     },
     "no video of a known pixel type"},
    {"ForeignFrame", kClip,
     [](int, IScriptEnvironment*, const PClip&, const VideoInfo& vi) {
       // Row size and height are right, so only the pool the frame came from can give it away.
       return ForeignPool().NewFrame(vi.RowSize(), vi.height);
     },
     "returned a frame this host did not make"},
    {"PitchBelowRowSize", kClip,
     [](int, IScriptEnvironment* env, const PClip&, const VideoInfo& vi) {
       // Starts from a proper frame and rebinds it to its own buffer at offset 0 with a pitch of
       // 4, so that rows of 8 bytes would overlap.
       PVideoFrame frame = env->NewVideoFrame(vi);
       HostFrameAccess::Bind(*frame.get(), const_cast<VideoFrameBuffer*>(frame->GetFrameBuffer()),
                             0, 4, vi.RowSize(), vi.height);
       return frame;
     },
     "pitch 4 is less than its row size 8"},
};

// gtest builds test names from these strings, so a case's name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReturnedFrameTest, ::testing::ValuesIn(kReturnCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmor::host
