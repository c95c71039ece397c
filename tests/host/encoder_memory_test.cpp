// SPDX-License-Identifier: MIT
// The encoder's settings under a memory budget: its own where they fit, fewer threads and then
// less look-ahead where they do not, and no settings at all where even the smallest does not fit.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "host/output/encoder_settings.h"

namespace velmor::output {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

TEST(EncoderMemory, X264StartsThreadsByCoresAndRows) {
  struct Case {
    int height;
    unsigned cores;
    int threads;
  };
  const Case cases[] = {
      {1080, 15, 22},                                                  // one and a half a core
      {1080, 4, 6},   {1080, 1, 1}, {2160, 15, 22}, {360, 15, 11},     // one for every 32 rows
      {64, 15, 2},    {16, 15, 1},  {1, 15, 1},     {4320, 256, 128},  // libx264's own bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(X264AutoThreads(c.height, c.cores), c.threads)
        << c.height << " rows, " << c.cores << " cores";
  }
  EXPECT_EQ(X264PresetLookahead(""), 40);
  EXPECT_EQ(X264PresetLookahead("medium"), 40);
  EXPECT_EQ(X264PresetLookahead("ultrafast"), 0);
  EXPECT_EQ(X264PresetLookahead("veryslow"), 60);
}

// The model holds what was measured (peak resident memory less the same run without the
// encoder), without charging far more than that.
TEST(EncoderMemory, ModelHoldsTheMeasuredFigures) {
  struct Case {
    const char* codec;
    int width, height, threads, lookahead;
    bool rgb;  // FFV1's pictures: RGB32 or YUY2
    std::size_t measuredMB;
  };
  const Case cases[] = {
      {"libx264", 1280, 720, 1, 0, false, 53},     {"libx264", 1280, 720, 22, 40, false, 434},
      {"libx264", 1920, 1080, 1, 40, false, 353},  {"libx264", 1920, 1080, 4, 0, false, 202},
      {"libx264", 1920, 1080, 22, 40, false, 882}, {"libx264", 3840, 2160, 1, 0, false, 381},
      {"libx264", 3840, 2160, 22, 0, false, 2134}, {"libx264", 3840, 2160, 22, 40, false, 3042},
      {"ffv1", 1280, 720, 0, 0, false, 160},       {"ffv1", 1920, 1080, 0, 0, false, 352},
      {"ffv1", 3840, 2160, 0, 0, false, 1362},     {"ffv1", 7680, 4320, 0, 0, false, 2469},
      {"ffv1", 1280, 720, 0, 0, true, 163},        {"ffv1", 1920, 1080, 0, 0, true, 358},
      {"ffv1", 3840, 2160, 0, 0, true, 1528},      {"ffv1", 7680, 4320, 0, 0, true, 2976},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + (c.rgb ? " RGB32" : "") + " threads " +
                 std::to_string(c.threads) + " look-ahead " + std::to_string(c.lookahead));
    const std::size_t model = std::string(c.codec) == "ffv1"
                                  ? Ffv1Bytes(c.width, c.height, c.rgb)
                                  : X264Bytes(c.width, c.height, c.threads, c.lookahead);
    EXPECT_GE(model, c.measuredMB * kMB);
    EXPECT_LE(model, c.measuredMB * kMB * 14 / 10);  // within 40 %
  }
}

TEST(EncoderMemory, ShrinksThreadsAndLookAheadInTurnThenFails) {
  constexpr unsigned kCores = 15;
  const std::size_t today = X264Bytes(1920, 1080, 22, 40);
  const std::size_t least = X264Bytes(1920, 1080, 1, 0);
  struct Case {
    const char* codec;
    std::size_t room;
    std::optional<EncoderMemory> expected;  // bytes 0: any
  };
  const Case cases[] = {
      {"libx264", 4096 * kMB, EncoderMemory{0, -1, 0}},  // as FFmpeg and the preset choose
      {"libx264", today, EncoderMemory{0, -1, 0}},
      {"libx264", today - 1, EncoderMemory{21, 40, 0}},
      {"libx264", X264Bytes(1920, 1080, 5, 40), EncoderMemory{5, 40, 0}},
      {"libx264", X264Bytes(1920, 1080, 4, 40), EncoderMemory{4, 40, 0}},
      {"libx264", X264Bytes(1920, 1080, 4, 40) - 1, EncoderMemory{4, 39, 0}},
      {"libx264", X264Bytes(1920, 1080, 4, 25), EncoderMemory{4, 25, 0}},
      {"libx264", X264Bytes(1920, 1080, 4, 10) - 1, EncoderMemory{3, 10, 0}},
      {"libx264", X264Bytes(1920, 1080, 1, 10), EncoderMemory{1, 10, 0}},
      {"libx264", X264Bytes(1920, 1080, 1, 10) - 1, EncoderMemory{1, 9, 0}},
      {"libx264", X264Bytes(1920, 1080, 1, 7) + kMB, EncoderMemory{1, 7, 0}},
      {"libx264", least, EncoderMemory{1, 0, 0}},
      {"libx264", least - 1, std::nullopt},
      {"libx264", 0, std::nullopt},
      {"ffv1", 4096 * kMB, EncoderMemory{0, -1, 0}},
      {"ffv1", Ffv1Bytes(1920, 1080, false), EncoderMemory{0, -1, 0}},
      {"ffv1", Ffv1Bytes(1920, 1080, false) - 1, std::nullopt},
      {"libx265", 0, EncoderMemory{0, -1, 0}},  // not modelled: as today, charging nothing
      {"libvpx-vp9", 0, EncoderMemory{0, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " in " + std::to_string(c.room) + " bytes");
    std::size_t smallest = 0;
    const std::optional<EncoderMemory> fit =
        FitEncoderMemory(c.codec, "", 1920, 1080, false, kCores, c.room, &smallest);
    ASSERT_EQ(fit.has_value(), c.expected.has_value());
    if (!fit) {
      EXPECT_EQ(smallest, EncoderLeastBytes(c.codec, 1920, 1080));
      EXPECT_GT(smallest, c.room);
      continue;
    }
    EXPECT_EQ(fit->threads, c.expected->threads);
    EXPECT_EQ(fit->lookahead, c.expected->lookahead);
    EXPECT_LE(fit->bytes, c.room);
  }
}

// A larger room never gives fewer threads or less look-ahead, at every size.
TEST(EncoderMemory, MoreRoomNeverGivesLess) {
  for (const auto& [width, height] : {std::pair{640, 360}, {1920, 1080}, {7680, 4320}}) {
    EncoderMemory before{1, 0, 0};
    bool fitted = false;
    for (std::size_t room = 0; room <= 40960 * kMB; room += 7 * kMB) {
      const std::optional<EncoderMemory> fit =
          FitEncoderMemory("libx264", "medium", width, height, false, 15, room);
      if (!fit) {
        ASSERT_FALSE(fitted) << width << "x" << height << " in " << room / kMB << " MB";
        continue;
      }
      fitted = true;
      // The encoder's own settings (0 and -1) are more than any the budget gives.
      const auto threads = [](const EncoderMemory& m) {
        return m.threads == 0 ? 1 << 20 : m.threads;
      };
      const auto ahead = [](const EncoderMemory& m) {
        return m.lookahead < 0 ? 1 << 20 : m.lookahead;
      };
      ASSERT_GE(threads(*fit), threads(before)) << width << "x" << height << " in " << room / kMB;
      ASSERT_GE(ahead(*fit), ahead(before)) << width << "x" << height << " in " << room / kMB;
      ASSERT_LE(fit->bytes, room);
      before = *fit;
    }
    EXPECT_EQ(before.threads, 0) << width << "x" << height << " never reached its own settings";
  }
}

}  // namespace
}  // namespace velmor::output
