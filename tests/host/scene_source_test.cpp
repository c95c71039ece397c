// SPDX-License-Identifier: MIT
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

// Sizes and frame numbers whose products pass INT_MAX: the scene stays right, with no false band
// or jump where 32-bit arithmetic would wrap.
TEST(SceneSourceTest, HugeSizesAndFrameNumbersGiveTheRightScene) {
  Environment env;
  struct Pixel {
    int x, y;
    bool disc;  // the disc's blue (R about 30), or the background's or the square's colours
  };
  struct Case {
    const char* what;
    int width, height, n;
    std::vector<Pixel> pixels;
  };
  // 100000 x 2: the disc sits at x = 0 (radius 3); x * x passes INT_MAX from x = 46341.
  // 64 x 48 at frame 2147483640: the square starts at x = 40, the disc is centred at (18, 44).
  const Case cases[] = {
      {"wide",
       100000,
       2,
       0,
       {{0, 1, true},
        {3, 1, true},
        {4, 1, false},
        {46341, 0, false},
        {50000, 1, false},
        {92681, 0, false},
        {99999, 1, false}}},
      {"late frame", 64, 48, 2147483640, {{18, 44, true}, {43, 15, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PClip clip = env.Invoke("SceneSource", {AVSValue(c.width), AVSValue(c.height),
                                                  AVSValue("RGB32"), AVSValue(2147483647)})
                           .AsClip();
    const PVideoFrame frame = clip->GetFrame(c.n, &env);
    for (const Pixel& p : c.pixels) {
      SCOPED_TRACE(::testing::Message() << "x " << p.x << ", y " << p.y);
      const unsigned char* bgra = frame->GetReadPtr() + p.y * frame->GetPitch() + 4 * p.x;
      EXPECT_EQ(bgra[2] < 40, p.disc) << "red " << int{bgra[2]};
    }
  }
  // The square, 4 pixels further each frame: yellow from x = 40 to 47 on rows 12 to 19.
  const PClip clip = env.Invoke("SceneSource", {AVSValue(64), AVSValue(48), AVSValue("RGB32"),
                                                AVSValue(2147483647)})
                         .AsClip();
  const PVideoFrame frame = clip->GetFrame(2147483640, &env);
  for (int x = 38; x < 50; ++x) {
    const unsigned char* bgra = frame->GetReadPtr() + 15 * frame->GetPitch() + 4 * x;
    const bool yellow = bgra[2] >= 228 && bgra[1] >= 198 && bgra[0] <= 42;
    EXPECT_EQ(yellow, x >= 40 && x < 48) << "x " << x;
  }
}

}  // namespace
}  // namespace velmor::host
