// SPDX-License-Identifier: MIT
// Turning frames upright (--autorotate): every pixel lands where a player would show it, YUY2's
// luma exactly and each new pair's chroma the rounded-up mean of its two pixels' own; four
// quarter turns give the frame back, and a turned clip says its new size.
#include "host/turn.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "host/environment.h"
#include "tests/support/memory_clip.h"

namespace velmor::host {
namespace {

using velmor::testing::Bytes;

// A YUY2 frame 4 wide and 2 high: lumas 10..13 over 20..23; pairs (U, V) of (100, 200) and
// (111, 210) on top, (120, 220) and (130, 230) below. 111 + 130 is odd, so a mean of the two
// shows its rounding.
const Bytes kYuy2 = {10, 100, 11, 200, 12, 111, 13, 210,  //
                     20, 120, 21, 220, 22, 130, 23, 230};

TEST(TurnTest, Yuy2PixelsLandWhereAPlayerShowsThem) {
  const struct {
    int quarterTurns;
    int outWidth;
    Bytes expected;  // rows packed
  } cases[] = {
      // A quarter counterclockwise: the right column is the top row, read top down.
      {1, 2, {13, 121, 23, 220, 12, 121, 22, 220, 11, 110, 21, 210, 10, 110, 20, 210}},
      // A half turn keeps the pairs: the chroma is the source's, the lumas swap within a pair.
      {2, 4, {23, 130, 22, 230, 21, 120, 20, 220, 13, 111, 12, 210, 11, 100, 10, 200}},
      // Three quarters: the left column is the top row, read bottom up.
      {3, 2, {20, 110, 10, 210, 21, 110, 11, 210, 22, 121, 12, 220, 23, 121, 13, 220}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quarterTurns);
    // Rows a few bytes apart past their pixels, which stay untouched.
    const int pitch = c.outWidth * 2 + 3;
    const int outHeight = static_cast<int>(c.expected.size()) / (c.outWidth * 2);
    Bytes out(static_cast<std::size_t>(pitch * outHeight), 0xEE);
    turn_yuy2_c(kYuy2.data(), 8, 4, 2, out.data(), pitch, c.quarterTurns);
    Bytes packed;
    for (int y = 0; y < outHeight; ++y) {
      packed.insert(packed.end(), out.begin() + y * pitch,
                    out.begin() + y * pitch + c.outWidth * 2);
      for (int x = c.outWidth * 2; x < pitch; ++x) EXPECT_EQ(out[std::size_t(y * pitch + x)], 0xEE);
    }
    EXPECT_EQ(packed, c.expected);
  }
}

TEST(TurnTest, Rgb32PixelsMoveWhole) {
  // 2 x 1: pixels A and B, each four bytes.
  const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    int quarterTurns;
    int outPitch;
    Bytes expected;
  } cases[] = {{1, 4, {5, 6, 7, 8, 1, 2, 3, 4}},   // B over A
               {2, 8, {5, 6, 7, 8, 1, 2, 3, 4}},   // B beside A
               {3, 4, {1, 2, 3, 4, 5, 6, 7, 8}}};  // A over B
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quarterTurns);
    Bytes out(8, 0);
    turn_rgb32_c(rgb.data(), 8, 2, 1, out.data(), c.outPitch, c.quarterTurns);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(TurnTest, FourQuartersGiveTheFrameBackAndTheClipSaysItsSize) {
  Environment env;
  // A half turn is exact, so two of them are the frame itself; so are four quarters of an RGB32
  // frame. A YUY2 frame turned a quarter and back has its chroma averaged with the pair's
  // neighbour above or below, and keeps its luma.
  Bytes frame(6 * 4 * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 5);
  const auto turned = [&](unsigned char type, int width, int height, int degrees, int times) {
    PClip clip =
        new velmor::testing::MemoryClip(velmor::testing::MakeInfo(width, height, type, 1), {frame});
    for (int i = 0; i < times; ++i) clip = new Turned(clip, degrees);
    return clip;
  };
  const PClip quarter = turned(VideoInfo::BGR32, 6, 4, 90, 1);
  EXPECT_EQ(quarter->GetVideoInfo().width, 4);
  EXPECT_EQ(quarter->GetVideoInfo().height, 6);
  EXPECT_EQ(velmor::testing::FrameBytes(turned(VideoInfo::BGR32, 6, 4, 90, 4)->GetFrame(0, &env)),
            frame);
  EXPECT_EQ(velmor::testing::FrameBytes(turned(VideoInfo::BGR32, 6, 4, 270, 4)->GetFrame(0, &env)),
            frame);
  const Bytes yuy2 = Bytes(frame.begin(), frame.begin() + 8 * 4 * 2);
  frame = yuy2;  // the clips made from here on are YUY2 8 x 4
  EXPECT_EQ(velmor::testing::FrameBytes(turned(VideoInfo::YUY2, 8, 4, 180, 2)->GetFrame(0, &env)),
            yuy2);
  const Bytes back =
      velmor::testing::FrameBytes(turned(VideoInfo::YUY2, 8, 4, 90, 4)->GetFrame(0, &env));
  for (std::size_t i = 0; i < yuy2.size(); i += 2) EXPECT_EQ(back[i], yuy2[i]) << "luma " << i;
  // A YUY2 clip of odd height has no even width once turned a quarter.
  EXPECT_THROW(turned(VideoInfo::YUY2, 8, 3, 90, 1), std::runtime_error);
  EXPECT_EQ(turned(VideoInfo::YUY2, 8, 3, 180, 1)->GetVideoInfo().height, 3);
}

}  // namespace
}  // namespace velmor::host
