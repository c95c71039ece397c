// SceneSource: its defaults, that it is deterministic and moving, that it writes every byte of
// its frames, and its argument checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/environment.h"
#include "tests/support/frame_bytes.h"

namespace velmor::host {
namespace {

using velmor::testing::PackedBytes;

EnvironmentOptions Poisoned(unsigned char value) {
  EnvironmentOptions options;
  options.poison = true;
  options.poisonValue = value;
  return options;
}

std::vector<unsigned char> Frame(Environment& env, const char* type, int n) {
  const PClip clip =
      env.Invoke("SceneSource", {AVSValue(24), AVSValue(16), AVSValue(type)}).AsClip();
  const PVideoFrame frame = clip->GetFrame(n, &env);
  EXPECT_EQ(frame->GetRowSize(), clip->GetVideoInfo().RowSize());
  EXPECT_EQ(frame->GetHeight(), clip->GetVideoInfo().height);
  return PackedBytes(frame);
}

TEST(SceneSourceTest, Defaults) {
  Environment env;
  const PClip clip = env.Invoke("SceneSource", {}).AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(vi.width, 320);
  EXPECT_EQ(vi.height, 240);
  EXPECT_TRUE(vi.IsYUY2());
  EXPECT_EQ(vi.num_frames, 60);
  EXPECT_EQ(vi.fps_numerator, 25u);
  EXPECT_EQ(vi.fps_denominator, 1u);
}

TEST(SceneSourceTest, FramesAreDeterministicCompleteAndMoving) {
  // Two environments poisoned differently: equal frames mean every byte was written.
  Environment a(Poisoned(0x00));
  Environment b(Poisoned(0xFF));
  for (const char* type : {"YUY2", "RGB32"}) {
    SCOPED_TRACE(type);
    const std::vector<unsigned char> first = Frame(a, type, 0);
    EXPECT_EQ(first, Frame(b, type, 0));
    EXPECT_EQ(Frame(a, type, 5), Frame(b, type, 5));
    EXPECT_NE(first, Frame(a, type, 1));
    EXPECT_EQ(Frame(a, type, -3), first);
    EXPECT_EQ(Frame(a, type, 59), Frame(b, type, 1000));
  }
  const std::vector<unsigned char> rgb = Frame(a, "RGB32", 2);
  for (std::size_t i = 3; i < rgb.size(); i += 4) ASSERT_EQ(rgb[i], 255) << "alpha at " << i;
}

TEST(SceneSourceTest, RejectsWhatItCannotMake) {
  struct Case {
    int width, height;
    const char* type;
    int frames;
    const char* message;
  };
  const Case cases[] = {
      {9, 8, "YUY2", 10, "SceneSource: YUY2 needs an even width, not 9"},
      {8, 0, "RGB32", 10, "SceneSource: width and height must be positive, not 8x0"},
      {8, 8, "I420", 10, "SceneSource: unknown pixel type \"I420\" (use YUY2 or RGB32)"},
      {8, 8, "YUY2", 0, "SceneSource: frames must be positive, not 0"},
  };
  Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      env.Invoke("SceneSource",
                 {AVSValue(c.width), AVSValue(c.height), AVSValue(c.type), AVSValue(c.frames)});
      ADD_FAILURE() << "no error";
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, c.message);
    }
  }
}

}  // namespace
}  // namespace velmor::host
