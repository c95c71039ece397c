// SPDX-License-Identifier: MIT
// Every differencing-mode variant against the scalar reference, byte for byte over whole buffers
// (pitch padding included), on seeded random frames of many row sizes and pitches.
#include <climits>
#include <cstring>
#include <vector>

#include "motion_mask/kernels.h"
#include "tests/support/kernel_support_gtest.h"

namespace velmor::testing {
namespace {

using motion::DifferenceRowFn;
using motion::MotionKernels;

// One frame layout to try. rowSize counts bytes, two to a pixel, so the tests use even values;
// pitchExtra is added to it to get the previous frame's pitch, and the other planes take slightly
// larger pitches derived from that one.
struct RowShape {
  int rowSize;
  int height;
  int pitchExtra;
  int offset;  // odd offsets put rows off any alignment
};

std::vector<RowShape> Shapes() {
  std::vector<RowShape> shapes;
  // Every even row size up to 160 hits every tail length of the 16- and 32-byte loops, and every
  // row size below each mode's reach (modes 5 and 6 need more than 16 bytes, 48 for the scan).
  for (int rowSize = 0; rowSize <= 160; rowSize += 2) {
    // Even row sizes cycle through pitch extras of 0, 14 and 7 and offsets of 0, 2, 4, 1 and 3, so
    // tail lengths meet varied alignments without a full cross product. Row size 0 is included:
    // both sides must then leave the same bytes behind.
    shapes.push_back({rowSize, 2, (rowSize % 3) * 7, rowSize % 5});
  }
  // Long rows: 1282 is 40 steps of 32 bytes plus a 2-byte tail, 3840 divides evenly, and 3844
  // leaves 4 bytes.
  shapes.push_back({1282, 3, 0, 1});
  shapes.push_back({3840, 2, 64, 0});
  shapes.push_back({3844, 1, 3, 3});
  return shapes;
}

// The ends of the int range and the values on both sides of 0 and 255 expose a variant that
// narrows the strength carelessly: 256 cut to a byte would act as 0.
const int kStrengths[] = {INT_MIN, -1, 0,   1,   2,   6,    7,    15,
                          16,      40, 254, 255, 256, 1019, 1020, INT_MAX};

// cur is prev with mostly small changes, some large and some random bytes, so every threshold
// above is crossed somewhere.
void Perturb(const Plane& prev, Plane& cur, std::mt19937& rng) {
  for (int y = 0; y < prev.height; ++y) {
    const uint8_t* p = prev.data() + static_cast<std::ptrdiff_t>(y) * prev.pitch;
    uint8_t* c = cur.row(y);
    for (int x = 0; x < prev.rowSize; ++x) {
      const unsigned pick = static_cast<unsigned>(rng() % 8);
      int v = p[x];
      // Of eight picks, four move the byte by -3 to 3, two by -20 to 20, one replaces it and the
      // last leaves it equal to prev.
      if (pick < 4)
        v += static_cast<int>(rng() % 7) - 3;
      else if (pick < 6)
        v += static_cast<int>(rng() % 41) - 20;
      else if (pick == 6)
        v = static_cast<int>(rng() % 256);
      // Clamping keeps a small change small: 254 + 3 would otherwise wrap to 1, a difference of
      // 253.
      c[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}

// Slots count from 0 but kernel names from 1, so slot 0 gives motion_mode1_yuy2.
std::string ModeKernel(int m) {
  return "motion_mode" + std::to_string(m + 1) + "_yuy2";
}

std::string Geometry(int rowSize, int height, int pitch, int offset) {
  return "rowSize " + std::to_string(rowSize) + " height " + std::to_string(height) + " pitch " +
         std::to_string(pitch) + " offset " + std::to_string(offset);
}

// Steps each plane by its own pitch, while the row function is told only the row size. The mask
// sets the size and height, so prev and cur must be at least as large.
void RunRows(DifferenceRowFn fn, const Plane& prev, const Plane& cur, Plane& mask, int strength) {
  for (int y = 0; y < mask.height; ++y) {
    fn(prev.data() + static_cast<std::ptrdiff_t>(y) * prev.pitch,
       cur.data() + static_cast<std::ptrdiff_t>(y) * cur.pitch, mask.row(y), mask.rowSize,
       strength);
  }
}

class DifferenceVariant : public ::testing::TestWithParam<std::string> {};

TEST_P(DifferenceVariant, MatchesScalarOnEveryShapeAndStrength) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  const MotionKernels& scalar = motion::ScalarMotionKernels();
  const MotionKernels& variant = motion::SelectMotionKernels(isa->flags);
  // Without this check, a selection that fell back to another level would be tested under the
  // wrong name.
  ASSERT_STREQ(variant.name, isa->name);
  bool compare[motion::kModeCount];
  int compared = 0;
  for (int m = 0; m < motion::kModeCount; ++m) {
    // Slots that still hold the scalar function are left out below, since comparing it with itself
    // would prove nothing.
    compare[m] =
        OverridesSlot(variant.difference[m], scalar.difference[m], ModeKernel(m), isa->name);
    compared += compare[m];
  }
  VELMOR_SKIP_IF_ALL_SCALAR(compared, isa->name);
  std::mt19937 rng(1234);
  for (const RowShape& shape : Shapes()) {
    const int pitch = shape.rowSize + shape.pitchExtra;
    Plane prev(shape.rowSize, shape.height, pitch, shape.offset, rng);
    // A different pitch and offset from prev make the two inputs' alignments drift apart from row
    // to row.
    Plane cur(shape.rowSize, shape.height, pitch + 1, (shape.offset + 1) % 4, rng);
    Perturb(prev, cur, rng);
    for (int m = 0; m < motion::kModeCount; ++m) {
      if (!compare[m]) continue;
      for (const int strength : kStrengths) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << m + 1 << " rowSize " << shape.rowSize << " height "
                     << shape.height << " strength " << strength);
        Plane expected(shape.rowSize, shape.height, pitch + 3, shape.offset, rng);
        // Copied before either run, so both masks start with identical bytes, padding included. A
        // stray write into the padding, or a byte only one side writes, then shows up in the
        // whole-buffer comparison.
        Plane actual = expected;
        RunRows(scalar.difference[m], prev, cur, expected, strength);
        // The variant sees other padding bytes, so a result that depends on them shows.
        Plane prev2 = prev;
        Plane cur2 = cur;
        prev2.RepaintPadding(rng);
        cur2.RepaintPadding(rng);
        RunRows(variant.difference[m], prev2, cur2, actual, strength);
        VELMOR_ASSERT_SAME_BYTES(DescribeMismatch(
            ModeKernel(m), isa->name,
            Geometry(shape.rowSize, shape.height, actual.pitch, shape.offset) + ", prev pitch " +
                std::to_string(prev.pitch) + " cur pitch " + std::to_string(cur.pitch) +
                " offset " + std::to_string(cur.offset) + ", strength " + std::to_string(strength),
            expected, actual));
      }
    }
  }
}

// Rows packed against inaccessible pages: a read or write outside the rows faults.
TEST_P(DifferenceVariant, StaysInsideTheRows) {
  VELMOR_REQUIRE_ISA(GetParam(), isa);
  if (!FencesSupported()) GTEST_SKIP() << "no guard pages on this system";
  const MotionKernels& scalar = motion::ScalarMotionKernels();
  const MotionKernels& variant = motion::SelectMotionKernels(isa->flags);
  ASSERT_STREQ(variant.name, isa->name);
  int compared = 0;
  for (int m = 0; m < motion::kModeCount; ++m)
    compared += variant.difference[m] != scalar.difference[m];
  VELMOR_SKIP_IF_ALL_SCALAR(compared, isa->name);
  std::mt19937 rng(99);
  // Sizes sit just below, at and just above 16, 48 and 64 bytes, where a loop that reads a full
  // vector too far would cross the row's end.
  for (const int rowSize : {2, 4, 14, 16, 18, 30, 46, 48, 50, 62, 64, 66, 130, 3840}) {
    // The pitch equals the row size, so no padding separates the last row's end or the first row's
    // start from the fence.
    Plane prev(rowSize, 3, rowSize, 0, rng);
    Plane cur(rowSize, 3, rowSize, 0, rng);
    Perturb(prev, cur, rng);
    for (const bool atEnd : {true, false}) {
      for (int m = 0; m < motion::kModeCount; ++m) {
        if (variant.difference[m] == scalar.difference[m]) continue;
        for (const int strength : {-1, 15}) {
          SCOPED_TRACE(::testing::Message() << "mode " << m + 1 << " rowSize " << rowSize
                                            << (atEnd ? " fenced after" : " fenced before"));
          Plane expected(rowSize, 3, rowSize, 0, rng);
          FencedPlane p(prev, atEnd);
          FencedPlane c(cur, atEnd);
          // Has to be built before the scalar run fills expected; otherwise it would already hold
          // the answer, and a variant that wrote nothing would pass.
          FencedPlane out(expected, atEnd);
          RunRows(scalar.difference[m], prev, cur, expected, strength);
          for (int y = 0; y < 3; ++y) {
            variant.difference[m](p.data() + y * rowSize, c.data() + y * rowSize,
                                  out.data() + y * rowSize, rowSize, strength);
          }
          VELMOR_ASSERT_SAME_BYTES(DescribeMismatch(
              ModeKernel(m), isa->name,
              Geometry(rowSize, 3, rowSize, 0) + " strength " + std::to_string(strength) +
                  (atEnd ? ", fenced after" : ", fenced before"),
              {rowSize, 3, rowSize, 0}, PackedRows(expected), out.Rows()));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, DifferenceVariant, ::testing::ValuesIn(FasterIsaNames()),
                         IsaParamName);

}  // namespace
}  // namespace velmor::testing
