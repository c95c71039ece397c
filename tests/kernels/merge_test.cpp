// SPDX-License-Identifier: MIT
// Every merge variant against the scalar reference, byte for byte over whole buffers, on seeded
// random frames and masks holding the recognised words, near misses and random words.
#include <cstring>
#include <vector>

#include "masked_mix/kernels.h"
#include "tests/support/kernel_support_gtest.h"

namespace velmor::testing {
namespace {

using mix::MergeRowFn;
using mix::MixKernels;

// Holds a CPU level's merge kernels to the scalar ones in two ways. The first test runs both on
// equal copies of a padded destination, over many row sizes and start offsets, and compares the
// whole buffers. The second lays packed rows against inaccessible pages, so that an access across
// the fence faults. Both take a level name as parameter, look up its table by flags, and draw
// planes and masks from a fixed seed, so the order of the draws decides the data.
struct MergeShape {
  int rowSize;  // a multiple of 4
  int height;
  int pitchExtra;
  int offset;
};

// Row sizes grow one 4-byte word at a time, so rows end at varied distances from a whole vector,
// while padding and offset vary with them. Row size 8, for instance, gets (8 % 3) * 5 = 10 extra
// bytes and offset 1.
std::vector<MergeShape> Shapes() {
  std::vector<MergeShape> shapes;
  for (int rowSize = 0; rowSize <= 200; rowSize += 4) {
    shapes.push_back({rowSize, 2, (rowSize % 3) * 5, rowSize % 7});
  }
  shapes.push_back({3840, 3, 64, 1});
  // 7684 is 480 * 16 + 4, so this long row ends in a single leftover word.
  shapes.push_back({7684, 2, 0, 2});
  return shapes;
}

// Goes through memcpy because a mask row may start at an address not aligned for uint32_t.
void PutWord(uint8_t* p, uint32_t w) {
  std::memcpy(p, &w, sizeof w);
}

void FillMask(Plane& mask, bool rgb, std::mt19937& rng) {
  static const uint32_t kYuy2Words[] = {0x000000FFu, 0x00FF0000u, 0x00FF00FFu, 0u,
                                        0x000000FEu, 0x00FF00FEu, 0x80FF0080u, 0x01FF00FFu,
                                        0x00FF01FFu, 0xFFFFFFFFu, 0x000000FAu};
  static const uint32_t kRgbWords[] = {0u, 0u, 0x01000000u, 0x00000001u, 0xFFFFFFFFu};
  for (int y = 0; y < mask.height; ++y) {
    for (int x = 0; x + 4 <= mask.rowSize; x += 4) {
      // For RGB, picks 0 to 9 use each table entry twice and the other 6 of 16 stay random. For
      // YUY2, picks 11 and 12 wrap round to entries 0 and 1, and 3 of 16 stay random.
      const unsigned pick = static_cast<unsigned>(rng() % 16);
      uint32_t w = static_cast<uint32_t>(rng());
      if (rgb) {
        if (pick < 10) w = kRgbWords[pick % 5];
      } else if (pick < 13) {
        w = kYuy2Words[pick % 11];
      }
      PutWord(mask.row(y) + x, w);
    }
  }
}

class MergeVariant : public ::testing::TestWithParam<std::string> {};

TEST_P(MergeVariant, MatchesScalarOnEveryShape) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  const MixKernels& scalar = mix::ScalarMixKernels();
  const MixKernels& variant = mix::SelectMixKernels(isa->flags);
  // Guards against flags that select another level's table, which would then be tested under the
  // wrong name.
  ASSERT_STREQ(variant.name, isa->name);
  // Indexed by the rgb flag below: false is YUY2, true is RGB32.
  const bool compare[2] = {
      OverridesSlot(variant.yuy2, scalar.yuy2, "masked_mix_yuy2", isa->name),
      OverridesSlot(variant.rgb32, scalar.rgb32, "masked_mix_rgb32", isa->name)};
  VELMOR_SKIP_IF_ALL_SCALAR(compare[0] + compare[1], isa->name);
  std::mt19937 rng(2024);
  for (const MergeShape& shape : Shapes()) {
    for (const bool rgb : {false, true}) {
      if (!compare[rgb]) continue;
      SCOPED_TRACE(::testing::Message() << (rgb ? "rgb32" : "yuy2") << " rowSize " << shape.rowSize
                                        << " height " << shape.height);
      const MergeRowFn reference = rgb ? scalar.rgb32 : scalar.yuy2;
      const MergeRowFn fast = rgb ? variant.rgb32 : variant.yuy2;
      const int pitch = shape.rowSize + shape.pitchExtra;
      Plane overlay(shape.rowSize, shape.height, pitch, shape.offset, rng);
      // The mask gets its own pitch and offset so that the inputs are not aligned alike: overlay
      // offset 1 goes with mask offset 4.
      Plane mask(shape.rowSize, shape.height, pitch + 4, (shape.offset + 3) % 8, rng);
      FillMask(mask, rgb, rng);
      Plane expected(shape.rowSize, shape.height, pitch + 1, shape.offset, rng);
      // The copy must come before the reference runs: both kernels need the same starting pixels,
      // and equal padding lets the final comparison expose a write outside the rows.
      Plane actual = expected;
      for (int y = 0; y < shape.height; ++y) {
        reference(expected.row(y), overlay.row(y), mask.row(y), shape.rowSize);
      }
      // New padding between the two runs makes a variant whose result depends on input bytes
      // outside the rows differ from the reference.
      overlay.RepaintPadding(rng);
      mask.RepaintPadding(rng);
      for (int y = 0; y < shape.height; ++y) {
        fast(actual.row(y), overlay.row(y), mask.row(y), shape.rowSize);
      }
      VELMOR_ASSERT_SAME_BYTES(DescribeMismatch(
          rgb ? "masked_mix_rgb32" : "masked_mix_yuy2", isa->name,
          "rowSize " + std::to_string(shape.rowSize) + " height " + std::to_string(shape.height) +
              " pitch " + std::to_string(actual.pitch) + " offset " + std::to_string(shape.offset),
          expected, actual));
    }
  }
}

TEST_P(MergeVariant, StaysInsideTheRows) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  if (!FencesSupported()) GTEST_SKIP() << "no guard pages on this system";
  const MixKernels& scalar = mix::ScalarMixKernels();
  const MixKernels& variant = mix::SelectMixKernels(isa->flags);
  ASSERT_STREQ(variant.name, isa->name);
  std::mt19937 rng(5);
  for (const int rowSize : {4, 12, 16, 20, 28, 32, 36, 60, 64, 68, 3840}) {
    for (const bool rgb : {false, true}) {
      Plane overlay(rowSize, 2, rowSize, 0, rng);
      Plane mask(rowSize, 2, rowSize, 0, rng);
      FillMask(mask, rgb, rng);
      for (const bool atEnd : {true, false}) {
        SCOPED_TRACE(::testing::Message() << (rgb ? "rgb32" : "yuy2") << " rowSize " << rowSize
                                          << (atEnd ? " fenced after" : " fenced before"));
        Plane expected(rowSize, 2, rowSize, 0, rng);
        // Copied before the loop below lets the scalar kernel change expected. Slots the level
        // leaves scalar run here too, since the fence tests them as well.
        FencedPlane base(expected, atEnd);
        FencedPlane o(overlay, atEnd);
        FencedPlane m(mask, atEnd);
        for (int y = 0; y < 2; ++y) {
          (rgb ? scalar.rgb32 : scalar.yuy2)(expected.row(y), overlay.row(y), mask.row(y), rowSize);
          (rgb ? variant.rgb32 : variant.yuy2)(base.data() + y * rowSize, o.data() + y * rowSize,
                                               m.data() + y * rowSize, rowSize);
        }
        VELMOR_ASSERT_SAME_BYTES(
            DescribeMismatch(rgb ? "masked_mix_rgb32" : "masked_mix_yuy2", isa->name,
                             "rowSize " + std::to_string(rowSize) + " height 2, fenced " +
                                 (atEnd ? "after" : "before"),
                             {rowSize, 2, rowSize, 0}, PackedRows(expected), base.Rows()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, MergeVariant, ::testing::ValuesIn(FasterIsaNames()), IsaParamName);

}  // namespace
}  // namespace velmor::testing
