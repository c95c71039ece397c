// SPDX-License-Identifier: MIT
// Every denoise-vote variant against the scalar reference, byte for byte over whole buffers, on
// seeded random masks: marks of 255 and 250, stray luma values, and non-zero chroma bytes that
// make samples large or negative.
#include <vector>

#include "motion_mask/kernels.h"
#include "tests/support/kernel_support_gtest.h"

namespace velmor::testing {
namespace {

using motion::MotionKernels;

struct PlaneShape {
  int width;  // pixels
  int height;
  int pitchExtra;
  int offset;
};

std::vector<PlaneShape> Shapes() {
  std::vector<PlaneShape> shapes;
  // Widths 1 .. 40 hit every tail of the 8- and 16-pixel loops; heights 1 .. 6 every cut of the
  // five rows at the top and bottom.
  for (int width = 1; width <= 40; ++width) {
    for (int height = 1; height <= 6; ++height) {
      shapes.push_back({width, height, (width % 3) * 5, (width + height) % 3});
    }
  }
  shapes.push_back({67, 13, 1, 1});
  // Around the column tile's width, so a frame spans several tiles.
  shapes.push_back({4095, 5, 0, 0});
  shapes.push_back({4096, 4, 2, 1});
  shapes.push_back({4097, 6, 0, 3});
  shapes.push_back({8195, 5, 64, 0});
  return shapes;
}

enum class MaskKind {
  kDense,
  kChroma,
  kAllMarked,
  kSoft,
  kNoise,
  kLateChroma,
  kNearCountable,  // samples of 0, 235, 236 and 255: around the smallest one a mark counts as
  kLateLow,        // clean marks, then one small luma value low in the frame
  kNone,
};

constexpr MaskKind kEveryKind[] = {
    MaskKind::kDense,         MaskKind::kChroma,  MaskKind::kAllMarked,
    MaskKind::kSoft,          MaskKind::kNoise,   MaskKind::kLateChroma,
    MaskKind::kNearCountable, MaskKind::kLateLow, MaskKind::kNone};

void FillMask(Plane& mask, MaskKind kind, std::mt19937& rng) {
  for (int y = 0; y < mask.height; ++y) {
    uint8_t* r = mask.row(y);
    for (int x = 0; x + 1 < mask.rowSize; x += 2) {
      const unsigned pick = static_cast<unsigned>(rng() % 100);
      uint8_t luma = 0;
      uint8_t chroma = 0;
      switch (kind) {
        case MaskKind::kDense:  // around half marked: sums near 12 x 255
        case MaskKind::kLateChroma:
        case MaskKind::kLateLow:
          luma = pick < 55 ? 255 : 0;
          break;
        case MaskKind::kChroma:
          luma = pick < 55 ? 255 : (pick < 60 ? static_cast<uint8_t>(rng()) : 0);
          chroma = pick % 10 == 0 ? static_cast<uint8_t>(rng()) : (pick % 10 == 1 ? 0x80 : 0);
          break;
        case MaskKind::kAllMarked:
          luma = 255;
          break;
        case MaskKind::kSoft:  // modes 5 and 6 write 250
          luma = pick < 60 ? 250 : (pick < 65 ? 255 : 0);
          break;
        case MaskKind::kNearCountable:
          luma = pick < 40 ? 0 : (pick < 55 ? 235 : (pick < 80 ? 236 : 255));
          break;
        case MaskKind::kNoise:
          luma = static_cast<uint8_t>(rng());
          chroma = static_cast<uint8_t>(rng());
          break;
        case MaskKind::kNone:
          break;
      }
      r[x] = luma;
      r[x + 1] = chroma;
    }
  }
  if (kind == MaskKind::kLateChroma && mask.rowSize >= 2) {
    // Clean rows, then one chroma byte low in the frame: a vote that keeps its sums narrow
    // while chroma is 0 must change over mid-frame.
    const int y = mask.height / 2 +
                  static_cast<int>(rng() % static_cast<unsigned>(mask.height - mask.height / 2));
    const int x = 2 * static_cast<int>(rng() % static_cast<unsigned>(mask.rowSize / 2));
    mask.row(y)[x + 1] = static_cast<uint8_t>(1 + rng() % 255);
  }
  if (kind == MaskKind::kLateLow && mask.rowSize >= 2) {
    const int y = mask.height / 2 +
                  static_cast<int>(rng() % static_cast<unsigned>(mask.height - mask.height / 2));
    const int x = 2 * static_cast<int>(rng() % static_cast<unsigned>(mask.rowSize / 2));
    mask.row(y)[x] = static_cast<uint8_t>(1 + rng() % 235);
  }
}

class DenoiseVariant : public ::testing::TestWithParam<std::string> {};

TEST_P(DenoiseVariant, MatchesScalarOnEveryShapeAndMask) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  const MotionKernels& scalar = motion::ScalarMotionKernels();
  const MotionKernels& variant = motion::SelectMotionKernels(isa->flags);
  ASSERT_STREQ(variant.name, isa->name);
  if (!OverridesSlot(variant.denoise, scalar.denoise, "denoise5x5_yuy2", isa->name)) {
    GTEST_SKIP() << "the vote at level " << isa->name << " is the scalar one";
  }
  std::mt19937 rng(4321);
  for (const PlaneShape& shape : Shapes()) {
    const int rowSize = 2 * shape.width;
    for (const MaskKind kind : kEveryKind) {
      SCOPED_TRACE(::testing::Message() << "width " << shape.width << " height " << shape.height
                                        << " kind " << static_cast<int>(kind));
      Plane mask(rowSize, shape.height, rowSize + shape.pitchExtra, shape.offset, rng);
      FillMask(mask, kind, rng);
      Plane expected(rowSize, shape.height, rowSize + 2 * shape.pitchExtra + 1, 1, rng);
      Plane actual = expected;
      scalar.denoise(mask.data(), mask.pitch, expected.data(), expected.pitch, rowSize,
                     shape.height);
      mask.RepaintPadding(rng);
      variant.denoise(mask.data(), mask.pitch, actual.data(), actual.pitch, rowSize, shape.height);
      VELMOR_ASSERT_SAME_BYTES(DescribeMismatch(
          "denoise5x5_yuy2", isa->name,
          "width " + std::to_string(shape.width) + " height " + std::to_string(shape.height) +
              " mask pitch " + std::to_string(mask.pitch) + " offset " +
              std::to_string(shape.offset) + " kind " + std::to_string(static_cast<int>(kind)),
          expected, actual));
    }
  }
}

// Masks as the differencing modes write them: luma 0, 250 or 255, chroma 0.
bool AsTheModesWriteIt(MaskKind kind) {
  return kind == MaskKind::kDense || kind == MaskKind::kAllMarked || kind == MaskKind::kSoft ||
         kind == MaskKind::kNone;
}

// The vote of a band of rows, as a filter calls it while the raw mask is still being written:
// bands of every variant, the scalar one included, give the rows of the whole-plane vote and
// write nothing outside the band. The scalar bands take any mask; the fast ones, masks as the
// modes write them.
TEST_P(DenoiseVariant, BandsOfRowsGiveTheRowsOfTheWholePlane) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  const MotionKernels& scalar = motion::ScalarMotionKernels();
  const MotionKernels& variant = motion::SelectMotionKernels(isa->flags);
  ASSERT_STREQ(variant.name, isa->name);
  std::mt19937 rng(9876);
  for (const PlaneShape& shape : {PlaneShape{1, 1, 0, 0}, PlaneShape{7, 6, 3, 1},
                                  PlaneShape{37, 23, 0, 2}, PlaneShape{4099, 9, 5, 0}}) {
    const int rowSize = 2 * shape.width;
    for (const MaskKind kind : kEveryKind) {
      const bool fast = AsTheModesWriteIt(kind);
      Plane mask(rowSize, shape.height, rowSize + shape.pitchExtra, shape.offset, rng);
      FillMask(mask, kind, rng);
      Plane whole(rowSize, shape.height, rowSize + shape.pitchExtra, 0, rng);
      scalar.denoise(mask.data(), mask.pitch, whole.data(), whole.pitch, rowSize, shape.height);
      for (const int band : {1, 2, 3, 5, 16}) {
        SCOPED_TRACE(::testing::Message()
                     << "width " << shape.width << " height " << shape.height << " kind "
                     << static_cast<int>(kind) << " band " << band);
        Plane expected(rowSize, shape.height, rowSize + shape.pitchExtra, 0, rng);
        Plane actual = expected;
        Plane scalarBands = expected;
        // Rows of the whole-plane result in their bands, the rest left as they were.
        for (int y = 0; y < shape.height; ++y) {
          for (int x = 0; x < rowSize; ++x) expected.row(y)[x] = whole.row(y)[x];
        }
        for (int first = 0; first < shape.height; first += band) {
          if (fast) {
            variant.denoiseRows(mask.data(), mask.pitch, actual.data(), actual.pitch, rowSize,
                                shape.height, first, first + band);
          }
          scalar.denoiseRows(mask.data(), mask.pitch, scalarBands.data(), scalarBands.pitch,
                             rowSize, shape.height, first, first + band);
        }
        const std::string geometry = "width " + std::to_string(shape.width) + " height " +
                                     std::to_string(shape.height) + " band " + std::to_string(band);
        VELMOR_ASSERT_SAME_BYTES(
            DescribeMismatch("denoise5x5_rows_yuy2", "c", geometry, expected, scalarBands));
        if (fast) {
          VELMOR_ASSERT_SAME_BYTES(
              DescribeMismatch("denoise5x5_rows_yuy2", isa->name, geometry, expected, actual));
        }
      }
    }
  }
}

TEST_P(DenoiseVariant, StaysInsideTheRows) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  if (!FencesSupported()) GTEST_SKIP() << "no guard pages on this system";
  const MotionKernels& scalar = motion::ScalarMotionKernels();
  const MotionKernels& variant = motion::SelectMotionKernels(isa->flags);
  ASSERT_STREQ(variant.name, isa->name);
  if (variant.denoise == scalar.denoise) GTEST_SKIP() << "the vote at this level is scalar";
  std::mt19937 rng(77);
  for (const int width : {1, 2, 5, 8, 9, 16, 17, 33, 960, 4098}) {
    for (const int height : {1, 3, 6}) {
      const int rowSize = 2 * width;
      Plane mask(rowSize, height, rowSize, 0, rng);
      FillMask(mask, MaskKind::kChroma, rng);
      for (const bool atEnd : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "width " << width << " height " << height
                                          << (atEnd ? " fenced after" : " fenced before"));
        Plane expected(rowSize, height, rowSize, 0, rng);
        FencedPlane in(mask, atEnd);
        FencedPlane out(expected, atEnd);
        scalar.denoise(mask.data(), rowSize, expected.data(), rowSize, rowSize, height);
        variant.denoise(in.data(), rowSize, out.data(), rowSize, rowSize, height);
        VELMOR_ASSERT_SAME_BYTES(DescribeMismatch(
            "denoise5x5_yuy2", isa->name,
            "width " + std::to_string(width) + " height " + std::to_string(height) +
                (atEnd ? ", fenced after" : ", fenced before"),
            {rowSize, height, rowSize, 0}, PackedRows(expected), out.Rows()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, DenoiseVariant, ::testing::ValuesIn(FasterIsaNames()), IsaParamName);

}  // namespace
}  // namespace velmor::testing
