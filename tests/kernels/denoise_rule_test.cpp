// SPDX-License-Identifier: MIT
// The 5 x 5 vote on hand-made masks: the cases that pin its rule down.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "motion_mask/kernels.h"
#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

// A mask of width x height pixels; the pitch has slack so that row addressing is exercised.
struct MaskPlane {
  int width, height, pitch;
  Bytes bytes;
  MaskPlane(int w, int h, const std::function<int(int, int)>& luma)
      : width(w), height(h), pitch(w * 2 + 6), bytes(static_cast<size_t>(pitch * h), 0) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        bytes[static_cast<size_t>(y * pitch + x * 2)] = static_cast<uint8_t>(luma(x, y));
  }
};

// Runs the vote and draws the result: '#' kept, '.' cleared, one line per row. Checks that every
// chroma byte is 0, every luma 0 or 255, and that the output's pitch slack is untouched.
std::string Vote(const MaskPlane& mask) {
  const int outPitch = mask.width * 2 + 10;
  Bytes out(static_cast<size_t>(outPitch * mask.height), 0x77);
  motion::denoise5x5_yuy2_c(mask.bytes.data(), mask.pitch, out.data(), outPitch, mask.width * 2,
                            mask.height);
  std::string picture;
  for (int y = 0; y < mask.height; ++y) {
    const uint8_t* row = out.data() + y * outPitch;
    for (int x = 0; x < mask.width; ++x) {
      EXPECT_EQ(row[2 * x + 1], 0) << "chroma at " << x << "," << y;
      EXPECT_TRUE(row[2 * x] == 0 || row[2 * x] == 255) << "luma at " << x << "," << y;
      picture += row[2 * x] == 255 ? '#' : '.';
    }
    for (int x = mask.width * 2; x < outPitch; ++x) EXPECT_EQ(row[x], 0x77) << "slack of row " << y;
    picture += '\n';
  }
  return picture;
}

int Kept(const std::string& picture) {
  int n = 0;
  for (char c : picture) n += c == '#';
  return n;
}

TEST(DenoiseRule, PicturesOfTheVote) {
  struct Case {
    const char* name;
    int width, height;
    std::function<int(int, int)> luma;
    const char* expected;
  };
  const Case cases[] = {
      {"isolated mark cleared", 7, 5, [](int x, int y) { return x == 3 && y == 2 ? 255 : 0; },
       ".......\n.......\n.......\n.......\n.......\n"},
      {"solid 5x5 block keeps 13", 9, 9,
       [](int x, int y) { return x >= 2 && x <= 6 && y >= 2 && y <= 6 ? 255 : 0; },
       ".........\n.........\n....#....\n...###...\n..#####..\n...###...\n....#....\n"
       ".........\n.........\n"},
      {"band two thick cleared", 8, 6, [](int, int y) { return y == 2 || y == 3 ? 255 : 0; },
       "........\n........\n........\n........\n........\n........\n"},
      {"band three thick keeps all but two at each end", 8, 7,
       [](int, int y) { return y >= 2 && y <= 4 ? 255 : 0; },
       "........\n........\n..####..\n..####..\n..####..\n........\n........\n"},
      {"band three thick along the top", 8, 5, [](int, int y) { return y <= 2 ? 255 : 0; },
       "..####..\n..####..\n..####..\n........\n........\n"},
      {"band three thick along the bottom", 8, 5, [](int, int y) { return y >= 2 ? 255 : 0; },
       "........\n........\n..####..\n..####..\n..####..\n"},
      {"unmarked pixel among 24 marks stays unmarked", 5, 5,
       [](int x, int y) { return x == 2 && y == 2 ? 0 : 255; },
       "..#..\n.###.\n##.##\n.###.\n..#..\n"},
      {"three rows of six pixels keep only pixels 2 and 3", 6, 3, [](int, int) { return 255; },
       "..##..\n..##..\n..##..\n"},
      {"three rows of four pixels keep nothing", 4, 3, [](int, int) { return 255; },
       "....\n....\n....\n"},
      {"one row keeps nothing", 12, 1, [](int, int) { return 255; }, "............\n"},
      {"two rows keep nothing", 12, 2, [](int, int) { return 255; },
       "............\n............\n"},
      {"two pixels wide keep nothing", 2, 8, [](int, int) { return 255; },
       "..\n..\n..\n..\n..\n..\n..\n..\n"},
      {"four rows: corners cleared", 6, 4, [](int, int) { return 255; },
       "..##..\n.####.\n.####.\n..##..\n"},
      {"marks of 250 survive as 255", 5, 5, [](int, int) { return 250; },
       "..#..\n.###.\n#####\n.###.\n..#..\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vote(MaskPlane(c.width, c.height, c.luma)), c.expected);
  }
}

TEST(DenoiseRule, TwelveMarksAreNotAMajorityThirteenAre) {
  // The centre of a 5 x 5 neighbourhood with its first k raster positions marked (centre too).
  for (int marks : {12, 13}) {
    for (int value : {250, 255}) {
      const MaskPlane mask(9, 9, [&](int x, int y) {
        if (x == 4 && y == 4) return value;
        if (x < 2 || x > 6 || y < 2 || y > 6) return 0;
        const int index = (y - 2) * 5 + (x - 2);
        const int centre = 12;
        const int others = marks - 1;
        return (index < centre ? index < others : index - 1 < others) ? value : 0;
      });
      const std::string picture = Vote(mask);
      const bool kept = picture[4 * 10 + 4] == '#';
      // 12 x 255 = 3060 is not above the threshold; 13 x 250 = 3250 is.
      EXPECT_EQ(kept, marks == 13) << marks << " marks of " << value;
    }
  }
}

TEST(DenoiseRule, AllMarkedFrameLosesItsTwelveCornerPixels) {
  const std::string picture = Vote(MaskPlane(16, 12, [](int, int) { return 255; }));
  EXPECT_EQ(Kept(picture), 180);
  EXPECT_EQ(picture.substr(0, 17), "..############..\n");
  EXPECT_EQ(picture.substr(17, 17), ".##############.\n");
  EXPECT_EQ(picture.substr(17 * 11, 17), "..############..\n");
}

TEST(DenoiseRule, ChromaIsTheSamplesHighByte) {
  // A chroma byte of 1 adds 256 to its pixel's sample, even where the luma is 0; a pixel whose
  // own luma byte is 0 is still never kept, whatever its chroma.
  const int w = 9, h = 9;
  MaskPlane mask(w, h, [](int x, int y) { return x >= 2 && x <= 6 && y >= 2 && y <= 3 ? 255 : 0; });
  // Ten marks in rows 2 and 3; the centre (4, 4) marked too: 11 of 255 = 2805.
  mask.bytes[static_cast<size_t>(4 * mask.pitch + 4 * 2)] = 255;
  EXPECT_EQ(Vote(mask)[4 * 10 + 4], '.');
  mask.bytes[static_cast<size_t>(5 * mask.pitch + 2 * 2 + 1)] = 1;  // +256 at (2, 5)
  EXPECT_EQ(Vote(mask)[4 * 10 + 4], '#');
  // A high byte of 0x80 makes the sample negative and takes the sum back below.
  mask.bytes[static_cast<size_t>(6 * mask.pitch + 3 * 2 + 1)] = 0x80;
  EXPECT_EQ(Vote(mask)[4 * 10 + 4], '.');
  // The pixel's own test reads its luma byte alone.
  MaskPlane chromaOnly(w, h, [](int, int) { return 255; });
  chromaOnly.bytes[static_cast<size_t>(4 * chromaOnly.pitch + 4 * 2)] = 0;
  chromaOnly.bytes[static_cast<size_t>(4 * chromaOnly.pitch + 4 * 2 + 1)] = 0x7F;
  EXPECT_EQ(Vote(chromaOnly)[4 * 10 + 4], '.');
}

}  // namespace
}  // namespace velmor::testing
