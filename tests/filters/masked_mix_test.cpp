// SPDX-License-Identifier: MIT
// MaskedMix through the host: its checks, the two merge rules, and the frames it asks for.
#include <gtest/gtest.h>

#include "tests/support/velmor_runner.h"

namespace velmor::testing {
namespace {

// Feeds small in-memory clips to MaskedMix through a plugin environment and compares the resulting
// frames byte for byte. Clip and Words build the input, and Mix invokes the filter and fetches one
// frame. The first tests fix the merge rules for YUY2 and RGB32 and the argument checks. The later
// ones keep raw pointers to their MemoryClips beside the owning PClips, to read back which frames
// and audio the filter asked for, and they cover shared frames, Velmor's own masks and the release
// of clips and buffers.
PClip Clip(int width, int height, unsigned char pixelType, std::vector<Bytes> frames) {
  return PClip(new MemoryClip(MakeInfo(width, height, pixelType, 0), std::move(frames)));
}

// One frame of width x height pixels, each 4-byte word the same.
Bytes Words(int width, int height, unsigned char pixelType, std::array<uint8_t, 4> word) {
  // Any type but YUY2 is sized at 4 bytes a pixel, so RGB24 does not fit here. A YUY2 word spans
  // two pixels, so the width must be even for rows to hold whole words.
  const int bpp = pixelType == VideoInfo::YUY2 ? 2 : 4;
  Bytes frame(static_cast<size_t>(width * bpp * height));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = word[i % 4];
  return frame;
}

Bytes Mix(host::Environment& env, const PClip& base, const PClip& overlay, const PClip& mask,
          int n = 0) {
  // The arguments go in the order base, overlay, mask. The mixed clip stays alive in this local
  // value while its frame is read.
  AVSValue mixed = env.Invoke("MaskedMix", {AVSValue(base), AVSValue(overlay), AVSValue(mask)});
  return FrameBytes(mixed.AsClip()->GetFrame(n, &env));
}

// A mask word counts only if its lumas are 0xFF or 0 and both chroma bytes are 0. With one luma
// marked, that pixel takes the overlay's luma and the shared chroma is averaged: U (0x40 + 0x41) /
// 2 gives 0x40, V (0x80 + 0x7F) / 2 gives 0x7F. With both marked, the whole overlay word is taken,
// chroma included. Any other word leaves the base as it is.
TEST(MaskedMixYuy2, GroupRule) {
  struct Case {
    std::array<uint8_t, 4> mask;
    std::array<uint8_t, 4> result;
  };
  // Base 10 40 20 80, overlay F0 41 E0 7F (Y0 U Y1 V).
  const Case cases[] = {
      {{0xFF, 0x00, 0x00, 0x00}, {0xF0, 0x40, 0x20, 0x7F}},
      {{0x00, 0x00, 0xFF, 0x00}, {0x10, 0x40, 0xE0, 0x7F}},
      {{0xFF, 0x00, 0xFF, 0x00}, {0xF0, 0x41, 0xE0, 0x7F}},
      {{0x00, 0x00, 0x00, 0x00}, {0x10, 0x40, 0x20, 0x80}},
      {{0xFF, 0x80, 0xFF, 0x80}, {0x10, 0x40, 0x20, 0x80}},  // white, neutral chroma
      {{0x80, 0x00, 0x00, 0x00}, {0x10, 0x40, 0x20, 0x80}},
      {{0xFE, 0x00, 0x00, 0x00}, {0x10, 0x40, 0x20, 0x80}},
      {{0xFA, 0x00, 0xFA, 0x00}, {0x10, 0x40, 0x20, 0x80}},  // a raw mark of 250
      {{0xFF, 0x01, 0x00, 0x00}, {0x10, 0x40, 0x20, 0x80}},
      {{0xFF, 0x00, 0xFF, 0x01}, {0x10, 0x40, 0x20, 0x80}},
  };
  PluginEnvironment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "mask word " << WordAt(Bytes(c.mask.begin(), c.mask.end()), 0));
    // Three words a row and three rows, all with the same content, so a word skipped at the end of
    // a row would show.
    const int w = 6, h = 3;
    const Bytes out = Mix(
        env, Clip(w, h, VideoInfo::YUY2, {Words(w, h, VideoInfo::YUY2, {0x10, 0x40, 0x20, 0x80})}),
        Clip(w, h, VideoInfo::YUY2, {Words(w, h, VideoInfo::YUY2, {0xF0, 0x41, 0xE0, 0x7F})}),
        Clip(w, h, VideoInfo::YUY2, {Words(w, h, VideoInfo::YUY2, c.mask)}));
    EXPECT_EQ(out, Words(w, h, VideoInfo::YUY2, c.result));
  }
}

TEST(MaskedMixYuy2, ChromaAverageRoundsDown) {
  struct Case {
    uint8_t base, overlay, average;
  };
  // The sum needs more than 8 bits: 0xFF + 0xFE is 509, and half of it rounded down is 254, or
  // 0xFE. A sum cut to a byte would give 0x7E.
  const Case cases[] = {{0x40, 0x41, 0x40}, {0x00, 0x01, 0x00}, {0xFF, 0xFF, 0xFF},
                        {0xFF, 0xFE, 0xFE}, {0x01, 0x01, 0x01}, {0x00, 0xFF, 0x7F}};
  PluginEnvironment env;
  for (const Case& c : cases) {
    // The pair is swapped between U and V, so one frame tests the average in both orders. Only the
    // left pixel is marked, hence luma 3 from the overlay and 2 from the base.
    const Bytes out = Mix(env, Clip(2, 1, VideoInfo::YUY2, {Bytes{1, c.base, 2, c.overlay}}),
                          Clip(2, 1, VideoInfo::YUY2, {Bytes{3, c.overlay, 4, c.base}}),
                          Clip(2, 1, VideoInfo::YUY2, {Bytes{0xFF, 0, 0, 0}}));
    EXPECT_EQ(out, (Bytes{3, c.average, 2, c.average})) << int(c.base) << " and " << int(c.overlay);
  }
}

TEST(MaskedMixRgb32, AnyNonZeroWordTakesTheWholeOverlayPixel) {
  PluginEnvironment env;
  const Bytes base{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes overlay{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112};
  // The first pixel is marked by its fourth byte alone and the third by its second byte, with
  // values far from 255. Unlike YUY2, the byte's place and size do not matter, and nothing is
  // averaged.
  const Bytes mask{0, 0, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0};
  EXPECT_EQ(Mix(env, Clip(3, 1, VideoInfo::BGR32, {base}), Clip(3, 1, VideoInfo::BGR32, {overlay}),
                Clip(3, 1, VideoInfo::BGR32, {mask})),
            (Bytes{101, 102, 103, 104, 5, 6, 7, 8, 109, 110, 111, 112}));
}

TEST(MaskedMixChecks, MessagesComeInOrder) {
  struct Geometry {
    int width, height;
    unsigned char pixelType;
  };
  struct Case {
    Geometry base, overlay, mask;
    const char* message;
  };
  const Geometry yuy2{4, 2, VideoInfo::YUY2};
  const Geometry rgb32{4, 2, VideoInfo::BGR32};
  const Geometry rgb24{4, 2, VideoInfo::BGR24};
  // An empty message means the call succeeds. Three equal RGB24 clips pass the comparison and are
  // then refused for their type.
  const Case cases[] = {
      {yuy2, yuy2, yuy2, ""},
      {rgb32, rgb32, rgb32, ""},
      {yuy2, rgb32, yuy2, "MaskedMix: Incompatible clips"},
      {yuy2, yuy2, rgb32, "MaskedMix: Incompatible clips"},
      {yuy2, {6, 2, VideoInfo::YUY2}, yuy2, "MaskedMix: Incompatible clips"},
      {yuy2, yuy2, {4, 3, VideoInfo::YUY2}, "MaskedMix: Incompatible clips"},
      {{6, 2, VideoInfo::YUY2}, yuy2, yuy2, "MaskedMix: Incompatible clips"},
      {rgb24, rgb24, rgb24, "MaskedMix: RGB32 or YUY2 data only"},
      // Unequal and unsupported: the comparison comes first.
      {rgb24, {8, 2, VideoInfo::BGR24}, rgb24, "MaskedMix: Incompatible clips"},
      {rgb24, rgb24, yuy2, "MaskedMix: Incompatible clips"},
  };
  PluginEnvironment env;
  const int clipsBefore = host::LiveClips();
  for (const Case& c : cases) {
    auto make = [](const Geometry& g) {
      // The info serves only to size the frame: RowSize also covers RGB24, where 4 pixels take 12
      // bytes.
      const VideoInfo vi = MakeInfo(g.width, g.height, g.pixelType, 1);
      return Clip(g.width, g.height, g.pixelType,
                  {Bytes(static_cast<size_t>(vi.RowSize() * g.height))});
    };
    PClip base = make(c.base), overlay = make(c.overlay), mask = make(c.mask);
    EXPECT_EQ(FilterMessage(ErrorOf([&] {
                env.Invoke("MaskedMix", {AVSValue(base), AVSValue(overlay), AVSValue(mask)});
              })),
              c.message);
    // Whether the call succeeded or threw, the filter must have let go of its arguments, leaving
    // the local handles as the only references.
    EXPECT_EQ(base->GetRefcount(), 1);
    EXPECT_EQ(overlay->GetRefcount(), 1);
    EXPECT_EQ(mask->GetRefcount(), 1);
  }
  EXPECT_EQ(host::LiveClips(), clipsBefore);
}

TEST(MaskedMixFrames, AsksOverlayMaskThenBaseForFrameNUnchanged) {
  PluginEnvironment env;
  auto* base =
      new MemoryClip(MakeInfo(2, 1, VideoInfo::YUY2, 0), {Bytes(4, 1), Bytes(4, 2), Bytes(4, 3)});
  auto* overlay = new MemoryClip(MakeInfo(2, 1, VideoInfo::YUY2, 0), {Bytes(4, 7)});
  // Both pixels are marked, so each output frame is the overlay's word of 7s whatever the base
  // holds.
  auto* mask = new MemoryClip(MakeInfo(2, 1, VideoInfo::YUY2, 0), {Bytes{0xFF, 0, 0xFF, 0}});
  PClip b(base), o(overlay), m(mask);
  PClip mixed = env.Invoke("MaskedMix", {AVSValue(b), AVSValue(o), AVSValue(m)}).AsClip();
  // The output has the base's frame count, though the others have one frame.
  EXPECT_EQ(mixed->GetVideoInfo().num_frames, 3);
  std::vector<int> order;
  // Frame 5 lies past the base's three frames and must still be passed on as 5, not clamped by the
  // filter. The lists are cleared each time, so a list of just n also proves that each clip was
  // asked once.
  for (int n : {2, 0, 5}) {
    base->requests.clear(), overlay->requests.clear(), mask->requests.clear();
    EXPECT_EQ(FrameBytes(mixed->GetFrame(n, &env)), Bytes(4, 7));
    EXPECT_EQ(overlay->requests, std::vector<int>{n});
    EXPECT_EQ(mask->requests, std::vector<int>{n});
    EXPECT_EQ(base->requests, std::vector<int>{n});
  }
}

TEST(MaskedMixFrames, ASharedBaseFrameIsCopiedBeforeItIsWritten) {
  PluginEnvironment env;
  // One clip as base and overlay, handing out the same frame handle every time: the merge must
  // not write into the overlay's frame, nor into the frame the clip keeps.
  const Bytes picture{0x10, 0x40, 0x20, 0x80, 0x11, 0x41, 0x21, 0x81};
  auto* shared = new MemoryClip(MakeInfo(4, 1, VideoInfo::YUY2, 0), {picture});
  shared->shareFrames = true;
  auto* overlay = new MemoryClip(MakeInfo(4, 1, VideoInfo::YUY2, 0),
                                 {Bytes{0xF0, 0x41, 0xE0, 0x7F, 0xF1, 0x43, 0xE1, 0x7D}});
  overlay->shareFrames = true;
  PClip s(shared), o(overlay);
  // The first word marks its left pixel only and the second marks both, so one merge takes the
  // averaging path and the whole-word path.
  PClip mask = Clip(4, 1, VideoInfo::YUY2, {Bytes{0xFF, 0, 0, 0, 0xFF, 0, 0xFF, 0}});
  EXPECT_EQ(Mix(env, s, s, mask), picture);  // base and overlay the same: the base again
  // The base frame is the mask too: no word is a mark, so the base stays.
  EXPECT_EQ(Mix(env, s, o, s), picture);
  // The merge happens on a copy; the clip's own frame is untouched.
  EXPECT_EQ(Mix(env, s, o, mask), (Bytes{0xF0, 0x40, 0x20, 0x7F, 0xF1, 0x43, 0xE1, 0x7D}));
  // The clip is read again after the merges: had one written in place, the first byte would now be
  // 0xF0 instead of 0x10.
  EXPECT_EQ(FrameBytes(s->GetFrame(0, &env)), picture);
}

TEST(MaskedMixFrames, AudioAndParityAreTheBases) {
  PluginEnvironment env;
  auto* base = new MemoryClip(MakeInfo(2, 1, VideoInfo::YUY2, 0), {Bytes(4, 0)});
  base->parity = true;
  base->audioFill = 0x33;
  // This clip is overlay and mask at once, with a different audio fill, so sound taken from either
  // would show as 0x44.
  auto* other = new MemoryClip(MakeInfo(2, 1, VideoInfo::YUY2, 0), {Bytes(4, 0)});
  other->audioFill = 0x44;
  PClip b(base), o(other);
  PClip mixed = env.Invoke("MaskedMix", {AVSValue(b), AVSValue(o), AVSValue(o)}).AsClip();
  // The parity differs between frames 0 and 1, so the frame number has to reach the base too.
  EXPECT_TRUE(mixed->GetParity(0));
  EXPECT_FALSE(mixed->GetParity(1));
  unsigned char audio[8] = {};
  mixed->GetAudio(audio, 1000, 8, &env);
  EXPECT_EQ(audio[7], 0x33);
  EXPECT_EQ(base->lastAudioStart, 1000);
  EXPECT_EQ(base->lastAudioCount, 8);
  // The count is still -1, so no audio was requested from the overlay or the mask.
  EXPECT_EQ(other->lastAudioCount, -1);
}

TEST(MaskedMixFrames, VelmorMarksOf250CountOnlyAfterTheVote) {
  PluginEnvironment env;
  const int w = 16, h = 8;
  // Two equal frames, so Velmor sees no difference between them. The width must exceed 8 pixels,
  // as mode 5 leaves the first eight of a row at 0.
  PClip source = Clip(w, h, VideoInfo::YUY2, {Yuy2Frame(w, h, 0), Yuy2Frame(w, h, 0)});
  PClip overlay = Clip(w, h, VideoInfo::YUY2, {Yuy2Frame(w, h, 200, 50)});
  for (int mode : {5, 6}) {
    for (bool denoise : {false, true}) {
      // strength -1 makes mode 5 mark every pixel from the ninth on, and mode 6 stop everywhere.
      PClip mask = env.Invoke("Velmor", {AVSValue(source)},
                              {{"mode", mode}, {"strength", -1}, {"denoise", denoise}})
                       .AsClip();
      // Frame 1 is taken because it has a previous frame for Velmor to compare with.
      const Bytes out = Mix(env, source, overlay, mask, 1);
      int fromOverlay = 0;
      // Steps over the luma bytes. The source's luma is 0 and lumas are not averaged, so a 200 can
      // only come from the overlay.
      for (size_t i = 0; i < out.size(); i += 2) fromOverlay += out[i] == 200;
      if (!denoise || mode == 6) {
        // Raw marks of 250 are no mark; mode 6 words of 0 (left never beats right) neither.
        EXPECT_EQ(fromOverlay, 0) << "mode " << mode << (denoise ? " denoised" : " raw");
      } else {
        EXPECT_GT(fromOverlay, 0) << "mode " << mode << " denoised";
      }
    }
  }
}

TEST(MaskedMixFrames, NothingLeaksOnceTheGraphIsGone) {
  const int clipsBefore = host::LiveClips();
  {
    PluginEnvironment env;
    const int w = 8, h = 6;
    PClip a = Clip(w, h, VideoInfo::YUY2, {Yuy2Frame(w, h, 0), Yuy2Frame(w, h, 90)});
    PClip b = Clip(w, h, VideoInfo::YUY2, {Yuy2Frame(w, h, 30)});
    // Clip a enters the graph twice, as the base and as the source of the Velmor mask, and the
    // mask clip is held by the graph alone.
    PClip mixed =
        env.Invoke("MaskedMix", {AVSValue(a), AVSValue(b), env.Invoke("Velmor", {AVSValue(a)})})
            .AsClip();
    for (int n = 0; n < 3; ++n) mixed->GetFrame(n, &env);
    // The handles are dropped by hand because the frame counters belong to env and must be read
    // while it still exists. The clips go only when mixed does, since it holds references to them.
    a = nullptr, b = nullptr, mixed = nullptr;
    EXPECT_EQ(env.Frames().LiveFrames(), 0);
    EXPECT_EQ(env.Frames().LiveBuffers(), 0);
    EXPECT_EQ(host::LiveClips(), clipsBefore);
  }
}

}  // namespace
}  // namespace velmor::testing
