// SPDX-License-Identifier: MIT
// Differencing modes 2 to 6 through the filter, on rows small enough to write out by hand.
#include <gtest/gtest.h>

#include <random>

#include "motion_mask/kernels.h"
#include "tests/support/velmor_runner.h"

namespace velmor::testing {
namespace {

// One row of w pixels: luma set by a function of the byte offset, chroma 128.
Bytes Row(int width, const std::function<int(int)>& luma) {
  Bytes row = Yuy2Frame(width, 1, 0);
  for (int x = 0; x < width * 2; x += 2)
    row[static_cast<size_t>(x)] = static_cast<uint8_t>(luma(x));
  return row;
}

// The luma bytes of a one-row mask, as a string of '#' (255), 'o' (250), '.' (0) and '?'.
// Chroma bytes must be 0.
std::string Lumas(const Bytes& mask) {
  std::string out;
  for (size_t x = 0; x < mask.size(); x += 2) {
    EXPECT_EQ(mask[x + 1], 0) << "chroma byte " << x + 1;
    out += mask[x] == 255 ? '#' : mask[x] == 250 ? 'o' : mask[x] == 0 ? '.' : '?';
  }
  return out;
}

struct ModeCase {
  const char* name;
  int mode;
  int strength;
  int width;
  std::function<int(int)> prev;  // luma by byte offset
  std::function<int(int)> cur;
  const char* expected;  // one character per pixel, see Lumas
};

void RunTable(const std::vector<ModeCase>& cases) {
  PluginEnvironment env;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes mask = RunVelmorPair(env, c.width, 1, Row(c.width, c.prev), Row(c.width, c.cur),
                                     {c.mode, c.strength, false});
    EXPECT_EQ(Lumas(mask), c.expected);
  }
}

auto Flat(int v) {
  return [v](int) { return v; };
}
auto Except(int base, int offset, int value) {
  return [=](int x) { return x == offset ? value : base; };
}

TEST(Mode2, WindowOfFourLikeSamples) {
  RunTable({
      {"identical, strength -1", 2, -1, 8, Flat(9), Flat(9), "########"},
      {"identical, strength 0", 2, 0, 8, Flat(9), Flat(9), "........"},
      // Pixel 10 changes: it and the pixels 2, 4, 6 to its left see it; none to its right.
      {"one pixel by 16", 2, 15, 16, Flat(50), Except(50, 20, 66), "....#.#.#.#....."},
      {"one pixel by 15", 2, 15, 16, Flat(50), Except(50, 20, 65), "................"},
      {"pixel 1 by 16", 2, 15, 8, Flat(50), Except(50, 2, 66), ".#......"},
      // The last pixels' windows lack samples; those count as unchanged.
      {"all by 255, strength 1019", 2, 1019, 16, Flat(0), Flat(255), "##########......"},
      {"all by 255, strength 764", 2, 764, 16, Flat(0), Flat(255), "############...."},
      {"all by 255, strength 1020", 2, 1020, 16, Flat(0), Flat(255), "................"},
      // Pixel 0 sums four left lumas moved by 4; pixel 2's window runs past the row.
      {"a four-sample sum of 16", 2, 15, 8, Flat(0), [](int x) { return x % 4 == 0 ? 4 : 0; },
       "#......."},
  });
}

TEST(Mode3, TermsAreDifferencesWithBitOneFlipped) {
  RunTable({
      // Unchanged samples add 2 each, also those past the row's end: every window sums to 8.
      {"identical, strength 7", 3, 7, 8, Flat(9), Flat(9), "########"},
      {"identical, strength 8", 3, 8, 8, Flat(9), Flat(9), "........"},
      {"one pixel by 15: 13 + 6", 3, 15, 16, Flat(50), Except(50, 20, 65), "....#.#.#.#....."},
      {"one pixel by 10: 8 + 6", 3, 15, 16, Flat(50), Except(50, 20, 60), "................"},
      {"every sample by 2 sums to 0", 3, 0, 16, Flat(50), Flat(52), "..........######"},
      {"every sample by 2, strength -1", 3, -1, 16, Flat(50), Flat(52), "################"},
      {"all by 253, strength 1019", 3, 1019, 16, Flat(0), Flat(253), "##########......"},
      {"all by 253, strength 1020", 3, 1020, 16, Flat(0), Flat(253), "................"},
  });
}

TEST(Mode4, TwoSampleGroupTest) {
  RunTable({
      // Still: the right pixel of every group from the third on; the first two groups are 0.
      {"identical, strength 0", 4, 0, 16, Flat(9), Flat(9), ".....#.#.#.#.#.#"},
      {"identical, strength -1", 4, -1, 16, Flat(9), Flat(9), "################"},
      // Group 3 moves (its left luma and the next group's by 10): group 5 gets no word.
      {"one moving group", 4, 15, 16, Flat(50), [](int x) { return x == 12 || x == 16 ? 60 : 50; },
       ".....###.#...#.#"},
      {"right lumas only", 4, 0, 16, Flat(50), [](int x) { return x % 4 == 2 ? 99 : 50; },
       ".....#.#.#.#.#.#"},
      // Byte 12 moves groups 2 (with byte 8) and 3 (alone: nothing follows it).
      {"last group's missing sample counts 0", 4, 15, 8, Flat(50), Except(50, 12, 66), "....####"},
      {"one group: moving", 4, 5, 2, Flat(50), Flat(56), "##"},
      {"one group: still", 4, 5, 2, Flat(50), Flat(55), ".."},
  });
  // A change in chroma alone marks nothing as moving.
  PluginEnvironment env;
  Bytes prev = Row(16, Flat(50));
  Bytes cur = prev;
  for (size_t i = 1; i < cur.size(); i += 2) cur[i] = 0;
  EXPECT_EQ(Lumas(RunVelmorPair(env, 16, 1, prev, cur, {4, 0, false})), ".....#.#.#.#.#.#");
}

TEST(Mode5, WindowAndEdgeTest) {
  RunTable({
      {"differences of 6 count 0", 5, 0, 16, Flat(50), Flat(56), "................"},
      {"differences of 7 count", 5, 0, 16, Flat(50), Flat(57), "........oooooooo"},
      {"identical, strength -1", 5, -1, 16, Flat(9), Flat(9), "........oooooooo"},
      // The previous frame steps by 50 at byte 20: targets 16 and 20 see it.
      {"edge in the previous frame", 5, 0, 16, Except(50, 20, 100), Except(50, 20, 100),
       "........o.o....."},
      {"an edge of exactly 10", 5, 0, 16, Except(50, 20, 60), Except(50, 20, 60),
       "................"},
      // Target 24 sees byte 28; the targets at 28 and 30 have no byte to compare with.
      {"no edge test at the row's end", 5, 0, 16, Except(50, 28, 200), Except(50, 28, 200),
       "............o..."},
      {"sum of exactly strength", 5, 28, 16, Flat(50), Flat(57), "................"},
      {"short row", 5, -1, 8, Flat(0), Flat(99), "........"},
      {"two targets", 5, -1, 10, Flat(0), Flat(99), "........oo"},
  });
}

TEST(Mode6, ForwardScan) {
  RunTable({
      // Every byte is a stop; left beats right from byte 9 to 23.
      {"strength 0", 6, 0, 16, Flat(0), [](int x) { return x < 16 ? 10 : 0; }, "....ooooooo....."},
      // No byte stops the scan but the row's end: the one word lands at rowSize - 4.
      {"strength above 255", 6, 300, 16, Flat(0), [](int x) { return x >= 24 ? 10 : 0; },
       "..............o."},
      {"a difference equal to strength stops", 6, 10, 16, Flat(0),
       [](int x) { return x == 12 ? 10 : (x >= 4 && x < 12 ? 8 : 0); }, "......o........."},
      {"one below strength does not", 6, 11, 16, Flat(0),
       [](int x) { return x == 12 ? 10 : (x >= 4 && x < 12 ? 8 : 0); }, "................"},
      {"short row", 6, 0, 8, Flat(0), Flat(99), "........"},
  });
}

// Chroma differences count in mode 6's sums, as every byte does.
TEST(Mode6, ChromaBytesTakePart) {
  PluginEnvironment env;
  Bytes prev(32, 0);
  Bytes cur(32, 0);
  for (int x = 9; x < 16; x += 2) cur[static_cast<size_t>(x)] = 40;  // chroma bytes 9..15
  EXPECT_EQ(Lumas(RunVelmorPair(env, 16, 1, prev, cur, {6, 300, false})), "................");
  // Stops at 9, 11, 13 and 15; only at 15 do the three changed bytes before it outweigh the one
  // at and after it.
  EXPECT_EQ(Lumas(RunVelmorPair(env, 16, 1, prev, cur, {6, 40, false})), ".......o........");
}

// Every mode, on every short row and random content: the bytes a mode leaves are 0, so poison
// values never show, and nothing past a row's end is touched.
TEST(AllModes, MasksAreFullyDeterminedOnEveryRowSize) {
  PluginEnvironment lowPoison(0x00);
  PluginEnvironment highPoison(0xFF);
  std::mt19937 random(1234);
  for (int mode = 1; mode <= velmor::motion::kModeCount; ++mode) {
    for (int width = 2; width <= 26; width += 2) {
      for (int height : {1, 2, 5}) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << mode << " width " << width << " height " << height);
        std::vector<Bytes> frames(2, Bytes(static_cast<size_t>(width * 2 * height)));
        for (Bytes& f : frames)
          for (uint8_t& b : f) b = static_cast<uint8_t>(random() % 24);
        for (bool denoise : {false, true}) {
          std::vector<PVideoFrame> outputs;
          for (host::Environment* env : {static_cast<host::Environment*>(&lowPoison),
                                         static_cast<host::Environment*>(&highPoison)}) {
            PClip source(new MemoryClip(MakeInfo(width, height, VideoInfo::YUY2, 0), frames));
            PClip velmor = env->Invoke("Velmor", {AVSValue(source)},
                                       {{"mode", mode}, {"strength", 8}, {"denoise", denoise}})
                               .AsClip();
            outputs.push_back(velmor->GetFrame(1, env));
          }
          EXPECT_EQ(FrameBytes(outputs[0]), FrameBytes(outputs[1]));
          // Under a canary the padding holds the canary, and the host itself checks it.
          for (int i = 0; i < 2 && lowPoison.Frames().Guard() == host::GuardMode::kOff; ++i) {
            const uint8_t poison = i == 0 ? 0x00 : 0xFF;
            const PVideoFrame& f = outputs[static_cast<size_t>(i)];
            for (int y = 0; y < height; ++y)
              for (int x = width * 2; x < f->GetPitch(); ++x)
                ASSERT_EQ(f->GetReadPtr()[y * f->GetPitch() + x], poison) << "padding byte " << x;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmor::testing
