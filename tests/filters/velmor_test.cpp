// SPDX-License-Identifier: MIT
// Velmor through the host: argument checks, defaults, the frame driver, mode 1 and the frames
// the filter holds.
#include <gtest/gtest.h>

#include "motion_mask/kernels.h"
#include "tests/support/velmor_runner.h"

namespace velmor::testing {
namespace {

TEST(VelmorChecks, MessagesComeInOrder) {
  struct Case {
    unsigned char pixelType;
    int mode;
    const char* message;
  };
  const Case cases[] = {
      {VideoInfo::BGR24, 7, "Velmor: RGB32 or YUY2 data only"},
      {VideoInfo::BGR24, 1, "Velmor: RGB32 or YUY2 data only"},
      {VideoInfo::YUY2, 0, "Velmor: invalid differencing mode"},
      {VideoInfo::YUY2, 7, "Velmor: invalid differencing mode"},
      {VideoInfo::YUY2, -1, "Velmor: invalid differencing mode"},
      {VideoInfo::BGR32, 7, "Velmor: invalid differencing mode"},
      {VideoInfo::BGR32, 0, "Velmor: invalid differencing mode"},
      {VideoInfo::BGR32, 1, "Velmor: sorry RGB32 not yet supported"},
      {VideoInfo::BGR32, 6, "Velmor: sorry RGB32 not yet supported"},
      {VideoInfo::YUY2, 1, ""},
      {VideoInfo::YUY2, 6, ""},
  };
  PluginEnvironment env;
  const int clipsBefore = host::LiveClips();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pixel type " << int(c.pixelType) << " mode " << c.mode);
    const VideoInfo vi = MakeInfo(4, 2, c.pixelType, 1);
    PClip source(new MemoryClip(vi, {Bytes(static_cast<size_t>(vi.RowSize()) * 2)}));
    EXPECT_EQ(FilterMessage(ErrorOf([&] {
                env.Invoke("Velmor", {AVSValue(source)}, {{"mode", c.mode}});
              })),
              c.message);
    // A failed construction leaves only the test's own handle on the source.
    EXPECT_EQ(source->GetRefcount(), 1);
  }
  EXPECT_EQ(host::LiveClips(), clipsBefore);
}

// Any int is a strength, and the filter's frames follow the rule at the extremes too: through
// the host (the kernels it picks for this CPU) every mode's mask equals the scalar rule applied
// row by row, where a strength squeezed into a narrower lane or negated would differ.
TEST(VelmorChecks, AnyStrengthIsAcceptedAndFollowsTheRule) {
  constexpr int kWidth = 40, kHeight = 3;
  constexpr int kRowSize = kWidth * 2;
  Bytes prev = Yuy2Frame(kWidth, kHeight, 0);
  Bytes cur = prev;
  for (size_t i = 0; i < cur.size(); i += 2) {
    // Differences from 0 to 255, the full jump included, in an order that is not a ramp.
    prev[i] = static_cast<uint8_t>((i * 37) % 256);
    cur[i] = (i / 2) % 5 == 0 ? static_cast<uint8_t>(255 - prev[i]) : static_cast<uint8_t>(i * 11);
  }
  const motion::DifferenceRowFn rules[motion::kModeCount] = {
      motion::motion_mode1_yuy2_c, motion::motion_mode2_yuy2_c, motion::motion_mode3_yuy2_c,
      motion::motion_mode4_yuy2_c, motion::motion_mode5_yuy2_c, motion::motion_mode6_yuy2_c};
  PluginEnvironment env;
  for (int strength : {-2147483647 - 1, -65536, -1, 0, 255, 1020, 65535, 2147483647}) {
    for (int mode = 1; mode <= motion::kModeCount; ++mode) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " strength " << strength);
      Bytes expected(prev.size());
      for (int y = 0; y < kHeight; ++y) {
        const size_t row = static_cast<size_t>(y * kRowSize);
        rules[mode - 1](prev.data() + row, cur.data() + row, expected.data() + row, kRowSize,
                        strength);
      }
      const Bytes mask = RunVelmorPair(env, kWidth, kHeight, prev, cur, {mode, strength, false});
      EXPECT_EQ(mask, expected);
      if (mode == 1 && (strength < 0 || strength >= 255)) {
        // Below zero every pixel marks; from 255 up not even the full jump does.
        const uint32_t word = strength < 0 ? 0x00FF00FFu : 0u;
        for (size_t x = 0; x < mask.size(); x += 4) ASSERT_EQ(WordAt(mask, x), word) << x;
      }
    }
  }
}

// Frames whose luma differences exercise both the default strength (15: 16 marks, 15 does not)
// and the vote (an isolated mark is cleared, a solid block is kept).
std::vector<Bytes> DefaultsFixture(int width, int height) {
  Bytes prev = Yuy2Frame(width, height, 100);
  Bytes cur = prev;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t& luma = cur[static_cast<size_t>((y * width + x) * 2)];
      if (x < 6 && y < 6) luma = 116;     // a block moved by 16
      if (x == 10 && y == 2) luma = 140;  // an isolated mark
      if (x >= 12 && y >= 4) luma = 115;  // moved by exactly 15
    }
  }
  return {prev, cur};
}

TEST(VelmorDefaults, AbsentArgumentsAreModeOneStrength15DenoiseOn) {
  PluginEnvironment env;
  const int w = 16, h = 8;
  PClip source(new MemoryClip(MakeInfo(w, h, VideoInfo::YUY2, 0), DefaultsFixture(w, h)));
  const Bytes byDefault =
      FrameBytes(env.Invoke("Velmor", {AVSValue(source)}).AsClip()->GetFrame(1, &env));
  const Bytes explicitArgs = FrameBytes(
      env.Invoke("Velmor", {AVSValue(source), 1, 15, true, false}).AsClip()->GetFrame(1, &env));
  EXPECT_EQ(byDefault, explicitArgs);
  // The defaults do something: the vote cleared the isolated mark and kept the block's centre.
  EXPECT_EQ(byDefault[static_cast<size_t>((2 * w + 10) * 2)], 0);
  EXPECT_EQ(byDefault[static_cast<size_t>((2 * w + 2) * 2)], 255);
  const Bytes raw = FrameBytes(
      env.Invoke("Velmor", {AVSValue(source)}, {{"denoise", false}}).AsClip()->GetFrame(1, &env));
  EXPECT_EQ(raw[static_cast<size_t>((2 * w + 10) * 2)], 255);
  EXPECT_EQ(raw[static_cast<size_t>((6 * w + 14) * 2)], 0);  // 15 is not above 15
}

TEST(VelmorDefaults, FastChangesNothing) {
  PluginEnvironment env;
  const int w = 16, h = 8;
  for (int mode = 1; mode <= velmor::motion::kModeCount; ++mode) {
    for (bool denoise : {false, true}) {
      PClip source(new MemoryClip(MakeInfo(w, h, VideoInfo::YUY2, 0), DefaultsFixture(w, h)));
      auto run = [&](bool fast) {
        return FrameBytes(env.Invoke("Velmor", {AVSValue(source)},
                                     {{"mode", mode}, {"denoise", denoise}, {"fast", fast}})
                              .AsClip()
                              ->GetFrame(1, &env));
      };
      EXPECT_EQ(run(false), run(true)) << "mode " << mode;
    }
  }
}

TEST(VelmorMode1, StrictSignedThreshold) {
  struct Case {
    int strength;
    int from, to;
    bool marked;
  };
  const Case cases[] = {
      {20, 100, 120, false}, {20, 100, 121, true}, {20, 121, 100, true}, {0, 7, 7, false},
      {0, 7, 8, true},       {-1, 7, 7, true},     {-1000, 0, 0, true},  {254, 0, 255, true},
      {255, 0, 255, false},  {255, 255, 0, false}, {15, 0, 15, false},   {15, 0, 16, true},
  };
  PluginEnvironment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "strength " << c.strength << " " << c.from << "->" << c.to);
    const Bytes mask =
        RunVelmorPair(env, 6, 3, Yuy2Frame(6, 3, static_cast<uint8_t>(c.from)),
                      Yuy2Frame(6, 3, static_cast<uint8_t>(c.to)), {1, c.strength, false});
    const uint32_t expected = c.marked ? 0x00FF00FFu : 0u;
    for (size_t x = 0; x < mask.size(); x += 4)
      ASSERT_EQ(WordAt(mask, x), expected) << "offset " << x;
  }
}

TEST(VelmorMode1, EachPixelOfAGroupOnItsOwnAndChromaIgnored) {
  PluginEnvironment env;
  const int w = 8, h = 2;
  const Bytes prev = Yuy2Frame(w, h, 50, 128);
  Bytes cur = prev;
  cur[0] = 80;                                            // group 0: left luma
  cur[4 + 2] = 80;                                        // group 1: right luma
  cur[8] = 80, cur[8 + 2] = 80;                           // group 2: both
  for (size_t i = 1; i < cur.size(); i += 2) cur[i] = 0;  // every chroma byte changes
  const Bytes mask = RunVelmorPair(env, w, h, prev, cur, {1, 10, false});
  EXPECT_EQ(WordAt(mask, 0), 0x000000FFu);
  EXPECT_EQ(WordAt(mask, 4), 0x00FF0000u);
  EXPECT_EQ(WordAt(mask, 8), 0x00FF00FFu);
  EXPECT_EQ(WordAt(mask, 12), 0u);
  for (size_t x = 16; x < mask.size(); x += 4) EXPECT_EQ(WordAt(mask, x), 0u);
}

TEST(VelmorDriver, FrameZeroAndNegativeFramesCompareFrameZeroWithItself) {
  PluginEnvironment env;
  const int w = 4, h = 5;
  auto* memory = new MemoryClip(MakeInfo(w, h, VideoInfo::YUY2, 0),
                                {Yuy2Frame(w, h, 0), Yuy2Frame(w, h, 200), Yuy2Frame(w, h, 0)});
  PClip source(memory);
  PClip mask =
      env.Invoke("Velmor", {AVSValue(source)}, {{"strength", -1}, {"denoise", false}}).AsClip();
  // strength -1 marks everything, even identical frames, so use mode 1 with 0 for the content.
  PClip strict =
      env.Invoke("Velmor", {AVSValue(source)}, {{"strength", 0}, {"denoise", false}}).AsClip();
  for (int n : {0, -1, -7}) {
    memory->requests.clear();
    const Bytes out = FrameBytes(strict->GetFrame(n, &env));
    EXPECT_EQ(out, Bytes(out.size(), 0)) << "frame " << n;
    EXPECT_EQ(memory->requests, (std::vector<int>{0, n})) << "frame " << n;
  }
  memory->requests.clear();
  EXPECT_EQ(FrameBytes(strict->GetFrame(1, &env)), Yuy2Frame(w, h, 255, 0));
  EXPECT_EQ(memory->requests, (std::vector<int>{0, 1}));
  EXPECT_EQ(FrameBytes(mask->GetFrame(0, &env)), Yuy2Frame(w, h, 255, 0));
}

TEST(VelmorDriver, HoldsTheLatestRequestsFramesAndLeaksNothing) {
  const int clipsBefore = host::LiveClips();
  {
    PluginEnvironment env;
    const int w = 8, h = 6;
    PClip source(new MemoryClip(MakeInfo(w, h, VideoInfo::YUY2, 0),
                                {Yuy2Frame(w, h, 0), Yuy2Frame(w, h, 90), Yuy2Frame(w, h, 0)}));
    for (bool denoise : {true, false}) {
      SCOPED_TRACE(denoise ? "denoise" : "raw");
      // The filter itself, behind the host's frame cache, which holds its frames as well.
      PClip velmor =
          UncachedClip(env.Invoke("Velmor", {AVSValue(source)}, {{"denoise", denoise}}).AsClip());
      {
        PVideoFrame out = velmor->GetFrame(1, &env);
        // The result, and the filter's mask handle (and denoised handle, which is the same frame).
        EXPECT_EQ(out->GetRefcount(), denoise ? 3 : 2);
        // prev, cur, the returned frame, and the unused denoised frame when the vote is off.
        EXPECT_EQ(env.Frames().LiveFrames(), denoise ? 3 : 4);
        PVideoFrame next = velmor->GetFrame(2, &env);
        EXPECT_EQ(out->GetRefcount(), 1) << "the next request lets go of the previous frames";
      }
      velmor = nullptr;
      EXPECT_EQ(env.Frames().LiveFrames(), 0);
      EXPECT_EQ(env.Frames().LiveBuffers(), 0);
    }
  }
  EXPECT_EQ(host::LiveClips(), clipsBefore);
}

TEST(VelmorDriver, RowsOfEveryWidthStayInsideTheirBytes) {
  // With poisoned frames, the bytes between the row size and the pitch must keep the poison,
  // and the mask bytes must be exactly the rule's.
  PluginEnvironment env(0x5A);
  for (int width = 2; width <= 40; width += 2) {
    for (int height : {0, 1, 3}) {
      const Bytes prev = Yuy2Frame(width, height, 10);
      Bytes cur = prev;
      for (size_t i = 0; i < cur.size(); i += 4) cur[i] = 200;  // left pixels move
      PClip source(new MemoryClip(MakeInfo(width, height, VideoInfo::YUY2, 0), {prev, cur}));
      PClip velmor = env.Invoke("Velmor", {AVSValue(source)}, {{"denoise", false}}).AsClip();
      PVideoFrame frame = velmor->GetFrame(1, &env);
      const int rowSize = width * 2;
      for (int y = 0; y < height; ++y) {
        const uint8_t* row = frame->GetReadPtr() + y * frame->GetPitch();
        // Under a canary the padding holds the canary, and the host itself checks it.
        const int checked =
            env.Frames().Guard() == host::GuardMode::kOff ? frame->GetPitch() : rowSize;
        for (int x = 0; x < checked; ++x) {
          const uint8_t expected = x >= rowSize ? 0x5A : (x % 4 == 0 ? 255 : 0);
          ASSERT_EQ(row[x], expected) << "width " << width << " row " << y << " byte " << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmor::testing
