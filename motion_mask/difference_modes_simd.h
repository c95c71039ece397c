// SPDX-License-Identifier: MIT
// The differencing modes over a vector backend V (simd/x86/sse2.h, avx2.h, simd/aarch64/neon.h) of
// W = V::kBytes bytes; each gives exactly the bytes of its scalar function in difference_modes.cpp
// (motion_modeN_yuy2_c), with d(i) = |prev[i] - cur[i]|:
//   mode 1: mask[x] = d(x) > strength ? 255 : 0 at luma bytes, chroma bytes 0;
//   modes 2, 3: sum of t(x), t(x + 4), t(x + 8), t(x + 12) > strength, t = d (mode 2) or d ^ 2
//   (mode 3), a sample past the row counting as unchanged;
//   mode 4: s(g) = d(4g) + d(4g + 4) > strength marks both pixels of group g, else the right pixel
//   when s(g - 2) <= strength;
//   mode 5: target p gets 250 when the sum of d(p - 16), d(p - 12), d(p - 8), d(p - 4), each
//   counted only from 7 up, exceeds strength, or |prev[p] - prev[p + 4]| > 10;
//   mode 6: the forward scan; every byte x from 9 to rowSize - 9 with d(x) >= strength is a
//   stop, which gives 250 when d(x - 8) + .. + d(x - 1) > d(x) + .. + d(x + 7); the last stop at
//   o or o + 1 decides byte o, and the row's last stop is found in scalar.
// Unaligned loads and stores only, nothing outside bytes 0 .. rowSize - 1. Most row ends are
// done by blocks overlapping the last whole ones (each output byte depends on the inputs alone);
// what is left, and short rows, in scalar.
#pragma once

#include "motion_mask/kernels.h"
#include "motion_mask/row_pieces.h"

namespace velmor::motion {
namespace {

using namespace pieces;

template <typename V>
struct DifferenceModes {
  using Vec = typename V::Vec;
  static constexpr int W = V::kBytes;

  static Vec DiffAt(const uint8_t* prev, const uint8_t* cur, int x) {
    return V::AbsDiffU8(V::Load(prev + x), V::Load(cur + x));
  }

  // The four samples x, x + 4, x + 8, x + 12 of the W bytes from x, from the terms of those bytes
  // (here) and of the W after them (after).
  static Vec Window4(Vec here, Vec after) {
    return V::Add16(
        V::Add16(here, V::template ShiftIn<4>(here, after)),
        V::Add16(V::template ShiftIn<8>(here, after), V::template ShiftIn<12>(here, after)));
  }

  // The same windows of whole blocks along a row, from the terms of the bytes from x (terms(x)):
  // use(x, window) for x = 0, W, 2W, .. while x + 3W <= rowSize. Each is q(x) + q(x + 8), with
  // q(x) = t(x) + t(x + 4) formed once per block, a block ahead: two shifts a block, not three.
  // Returns the first x not done, with here holding its terms.
  template <typename Terms, typename Use>
  static int PairedWindows(int rowSize, const Terms& terms, Vec& here, const Use& use) {
    here = terms(0);
    if (rowSize < 3 * W) return 0;
    Vec after = terms(W);
    Vec pairs = V::Add16(here, V::template ShiftIn<4>(here, after));
    int x = 0;
    for (; x + 3 * W <= rowSize; x += W) {
      const Vec next = terms(x + 2 * W);
      const Vec pairsAfter = V::Add16(after, V::template ShiftIn<4>(after, next));
      use(x, V::Add16(pairs, V::template ShiftIn<8>(pairs, pairsAfter)));
      here = after;
      after = next;
      pairs = pairsAfter;
    }
    return x;
  }

  static void Mode1(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                    int strength) {
    // d > strength for d in 0 .. 255: every luma for a negative strength, else d > min(strength,
    // 255) on bytes.
    const Vec threshold = V::Set8(ClampInt(strength, 0, 255));
    const Vec luma = V::Set16(0x00FF);
    const Vec all = strength < 0 ? luma : V::Zero();
    auto marks = [&](int at) {
      return V::Or(V::AndNot(V::AtMostU8(DiffAt(prev, cur, at), threshold), luma), all);
    };
    int x = 0;
    for (; x + 2 * W <= rowSize; x += 2 * W) {
      const Vec a = marks(x);
      const Vec b = marks(x + W);
      V::Store(mask + x, a);
      V::Store(mask + x + W, b);
    }
    for (; x + W <= rowSize; x += W) V::Store(mask + x, marks(x));
    motion_mode1_yuy2_c(prev + x, cur + x, mask + x, rowSize - x, strength);
  }

  // Each byte's term is formed once and the window slides over it: t = d ^ flip at luma bytes,
  // 0 at chroma bytes, in 16-bit lanes.
  template <bool kFlipBit1>
  static void WindowSum(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                        int strength) {
    if (rowSize < 2 * W) {
      if (kFlipBit1) {
        motion_mode3_yuy2_c(prev, cur, mask, rowSize, strength);
      } else {
        motion_mode2_yuy2_c(prev, cur, mask, rowSize, strength);
      }
      return;
    }
    // Sums run from 0 to 1020, so a threshold clamped to -1 .. 1020 decides alike.
    const Vec threshold = V::Set16(ClampInt(strength, -1, 1020));
    const Vec luma = V::Set16(0x00FF);
    const Vec flip = V::Set8(kFlipBit1 ? 2 : 0);
    auto terms = [&](int at) { return V::And(V::Xor(DiffAt(prev, cur, at), flip), luma); };
    auto decideSum = [&](int at, Vec sum) {
      V::Store(mask + at, V::And(V::CmpGt16(sum, threshold), luma));
    };
    auto decide = [&](int at, Vec here, Vec after) { decideSum(at, Window4(here, after)); };
    Vec here;
    int x = PairedWindows(rowSize, terms, here, decideSum);
    for (; x + 2 * W <= rowSize; x += W) {
      const Vec after = terms(x + W);
      decide(x, here, after);
      here = after;
    }
    // The last W bytes once more from the last whole block before them, then from the terms of
    // an unchanged sample standing for those past the row's end.
    const int last = rowSize - W;
    if (x < last) decide(last - W, terms(last - W), terms(last));
    decide(last, terms(last), V::And(flip, luma));
  }

  static void Mode2(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                    int strength) {
    WindowSum<false>(prev, cur, mask, rowSize, strength);
  }

  static void Mode3(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                    int strength) {
    WindowSum<true>(prev, cur, mask, rowSize, strength);
  }

  static void Mode4(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                    int strength) {
    const Vec threshold = V::Set32(strength);
    const Vec leftLuma = V::Set32(0x000000FF);
    const Vec both = V::Set32(0x00FF00FF);
    const Vec right = V::Set32(0x00FF0000);
    // The words of W / 4 groups from whether they move and whether the two before them did:
    // moved(g - 2) is the last two groups of the previous block, then the first ones here.
    auto words = [&](Vec moved, Vec movedBefore) {
      const Vec moved2 = V::template ShiftIn<W - 8>(movedBefore, moved);
      return V::Or(V::And(moved, both), V::AndNot(V::Or(moved, moved2), right));
    };
    auto movedAt = [&](int at) {
      const Vec s = V::Add32(V::And(DiffAt(prev, cur, at), leftLuma),
                             V::And(DiffAt(prev, cur, at + 4), leftLuma));
      return V::CmpGt32(s, threshold);
    };
    // Groups before the first have no word of their own to give: count them as moving.
    Vec movedBefore = V::Ones();
    int x = 0;
    if (rowSize >= 2 * W) {
      // Each left luma's difference is taken once; the next group's comes from a shift.
      Vec here = V::And(DiffAt(prev, cur, 0), leftLuma);
      for (; x + 2 * W <= rowSize; x += W) {
        const Vec after = V::And(DiffAt(prev, cur, x + W), leftLuma);
        const Vec next = V::template ShiftIn<4>(here, after);
        const Vec moved = V::CmpGt32(V::Add32(here, next), threshold);
        V::Store(mask + x, words(moved, movedBefore));
        movedBefore = moved;
        here = after;
      }
    }
    for (; x + W + 4 <= rowSize; x += W) {
      const Vec moved = movedAt(x);
      V::Store(mask + x, words(moved, movedBefore));
      movedBefore = moved;
    }
    const int groupsEnd = rowSize & ~3;
    if (groupsEnd >= 2 * W) {
      // The last W / 4 groups once more, the left luma after the last one counting as unchanged
      // (shifted in as 0), with the groups before them for context.
      const int at = groupsEnd - W;
      const Vec d = DiffAt(prev, cur, at);
      const Vec next = V::template ShiftIn<4>(d, V::Zero());
      const Vec s = V::Add32(V::And(d, leftLuma), V::And(next, leftLuma));
      V::Store(mask + at, words(V::CmpGt32(s, threshold), movedAt(at - W)));
      // A row of 4n + 2 bytes does hold that left luma: the last group is redone with it.
      if (groupsEnd < rowSize) Mode4Group(prev, cur, mask, rowSize, strength, groupsEnd - 4);
      x = groupsEnd;
    }
    for (; x + 4 <= rowSize; x += 4) Mode4Group(prev, cur, mask, rowSize, strength, x);
    for (; x < rowSize; ++x) mask[x] = 0;
  }

  static void Mode5(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                    int strength) {
    for (int i = 0; i < rowSize && i < 16; ++i) mask[i] = 0;
    if (rowSize < W + 32) {
      for (int p = 16; p + 1 < rowSize; p += 2) Mode5Target(prev, cur, mask, rowSize, strength, p);
      return;
    }
    const Vec threshold = V::Set16(ClampInt(strength, -1, 1020));
    // 6 at each luma byte, 255 at each chroma byte, which every difference is at most.
    const Vec sixAtLuma = V::Set16(0xFF06);
    const Vec ten = V::Set8(10);
    const Vec soft = V::Set16(250);
    // The terms of the bytes from x: d where d >= 7 (not d <= 6), else 0; luma bytes only.
    auto terms = [&](int x) {
      const Vec d = DiffAt(prev, cur, x);
      return V::AndNot(V::AtMostU8(d, sixAtLuma), d);
    };
    // Targets p .. p + W - 1 from the terms of the W bytes 16 before them and the W after those,
    // and the previous frame at p and p + 4.
    auto decideSum = [&](int p, Vec sum, Vec atP, Vec atP4) {
      const Vec moving = V::CmpGt16(sum, threshold);
      const Vec flat = V::AtMostU8(V::AbsDiffU8(atP, atP4), ten);
      V::Store(mask + p, V::AndNot(V::AndNot(moving, flat), soft));
    };
    auto decide = [&](int p, Vec here, Vec after, Vec atP, Vec atP4) {
      decideSum(p, Window4(here, after), atP, atP4);
    };
    // A block needs the terms after it and the previous frame up to p + 4 of its last target;
    // three blocks of terms reach that far.
    constexpr int kBlockReach = 2 * W > W + 20 ? 2 * W : W + 20;
    static_assert(3 * W >= W + 20, "the paired windows' blocks reach p + 4 of their last target");
    Vec here;
    int x = PairedWindows(rowSize, terms, here, [&](int at, Vec sum) {
      decideSum(at + 16, sum, V::Load(prev + at + 16), V::Load(prev + at + 20));
    });
    for (; x + kBlockReach <= rowSize; x += W) {
      const Vec after = terms(x + W);
      decide(x + 16, here, after, V::Load(prev + x + 16), V::Load(prev + x + 20));
      here = after;
    }
    const int last = rowSize - W;  // the last W targets
    if (x + 16 < last) {
      decide(last - 16, terms(last - 32), terms(last - 32 + W), V::Load(prev + last - 16),
             V::Load(prev + last - 12));
    }
    // For the last targets the terms after them end at the row (shifted down from the row's last
    // W bytes), and the edge test has no p + 4 for the last group: its lanes are cleared and the
    // step there taken as flat.
    const Vec after = V::template ShiftIn<W - 16>(terms(rowSize - W), V::Zero());
    const Vec atP = V::Load(prev + last);
    const Vec inside = V::template ShiftIn<4>(V::Ones(), V::Zero());
    decide(last, terms(last - 16), after, V::And(atP, inside),
           V::And(V::template ShiftIn<4>(atP, V::Zero()), inside));
  }

  // Mode 6 in 16-bit lanes k of a block of W bytes, lane k holding bytes 2k and 2k + 1. With
  // S8(b) the sum of d over bytes b .. b + 7, a stop at b gives 250 when S8(b - 8) > S8(b). Let
  // P(k) = d(2k) + d(2k + 1), F(k) = P(k) + .. + P(k + 3) = S8(2k) and e(k) = d(2k); then
  //   even byte 2k:    S8(2k - 8) - S8(2k)     = F(k - 4) - F(k)
  //   odd byte 2k + 1: S8(2k - 7) - S8(2k + 1) = F(k - 4) - F(k) + 2 e(k) - e(k - 4) - e(k + 4).
  // Lane k's output (byte 2k) comes from the stop at 2k + 1 when there is one, else from 2k.
  struct Mode6Block {
    Vec d;  // differences of the block's bytes
    Vec p;  // P
    Vec e;  // e
  };

  static Mode6Block Mode6Terms(Vec d) {
    return {d, V::SumBytePairs16(d), V::And(d, V::Set16(0x00FF))};
  }

  // Lanes k - 4 of here, from before.
  static Vec FourLanesBack(Vec before, Vec here) {
    return V::template ShiftIn<W - 8>(before, here);
  }

  static Vec Mode6Sum(Vec p, Vec pAfter) {
    return V::Add16(V::Add16(p, V::template ShiftIn<2>(p, pAfter)),
                    V::Add16(V::template ShiftIn<4>(p, pAfter), V::template ShiftIn<6>(p, pAfter)));
  }

  // The W / 2 output words of the block here (its F in f), given the block before it (f and e)
  // and the one after (e): 250 or 0 in each luma byte, 0 in each chroma byte. kFirst: the row's
  // first block, whose bytes 0 to 8 are no stop.
  template <bool kFirst>
  static Vec Mode6Words(Vec stopAt, const Mode6Block& here, Vec f, Vec fBefore, Vec eBefore,
                        Vec eAfter) {
    const Vec even = V::Sub16(FourLanesBack(fBefore, f), f);
    const Vec odd =
        V::Sub16(V::Add16(even, V::Add16(here.e, here.e)),
                 V::Add16(FourLanesBack(eBefore, here.e), V::template ShiftIn<8>(here.e, eAfter)));
    Vec hit = V::AtMostU8(stopAt, here.d);
    if (kFirst) hit = V::And(hit, V::template ShiftIn<W - 9>(V::Zero(), V::Ones()));
    const Vec zero = V::Zero();
    // The odd byte's result where it stops, else the even byte's (whose stop sits in the low
    // byte of its lane); the soft value keeps the low byte.
    const Vec evenWins = V::And(hit, V::CmpGt16(even, zero));
    const Vec oddWins = V::CmpGt16(odd, zero);
    return V::And(V::Select(V::template ShiftRightArith16<8>(hit), oddWins, evenWins),
                  V::Set16(250));
  }

  static void Mode6(const uint8_t* prev, const uint8_t* cur, uint8_t* mask, int rowSize,
                    int strength) {
    if (rowSize < 3 * W + 16) {
      motion_mode6_yuy2_c(prev, cur, mask, rowSize, strength);
      return;
    }
    if (strength > 255) {
      // No byte stops the scan before the row's end.
      for (int i = 0; i < rowSize; ++i) mask[i] = 0;
      Mode6LastStop(prev, cur, mask, rowSize, strength);
      return;
    }
    const Vec stopAt = V::Set8(ClampInt(strength, 0, 255));
    // Blocks of W bytes cover the outputs 0 .. rowSize - 10, whose stops are the interior ones
    // (bytes 9 .. rowSize - 9). F of the block after the one being written is formed a step
    // ahead, which keeps the chain from the loads to the store short.
    Mode6Block here = Mode6Terms(DiffAt(prev, cur, 0));
    Mode6Block after = Mode6Terms(DiffAt(prev, cur, W));
    Vec fHere = Mode6Sum(here.p, after.p);
    Vec fBefore = V::Zero();
    Vec eBefore = V::Zero();
    auto step = [&](bool first, int x) {
      const Mode6Block next = Mode6Terms(DiffAt(prev, cur, x + 2 * W));
      const Vec fAfter = Mode6Sum(after.p, next.p);
      V::Store(mask + x, first ? Mode6Words<true>(stopAt, here, fHere, fBefore, eBefore, after.e)
                               : Mode6Words<false>(stopAt, here, fHere, fBefore, eBefore, after.e));
      eBefore = here.e;
      fBefore = fHere;
      here = after;
      fHere = fAfter;
      after = next;
    };
    step(true, 0);
    int x = W;
    for (; x + 3 * W <= rowSize; x += W) step(false, x);
    if (x + 2 * W <= rowSize) {
      V::Store(mask + x, Mode6Words<false>(stopAt, here, fHere, fBefore, eBefore, after.e));
      x += W;
    }
    // The last outputs once more: a block ending at rowSize - 9, with the block before it for
    // context and the bytes after it (up to the row's end) shifted down from the row's last W;
    // and what lies between, as a block with whole blocks on either side.
    const int last = rowSize - W - 8;
    if (x < last) {
      const int at = last - W;
      const Mode6Block before = Mode6Terms(DiffAt(prev, cur, at - W));
      const Mode6Block block = Mode6Terms(DiffAt(prev, cur, at));
      const Mode6Block next = Mode6Terms(DiffAt(prev, cur, last));
      V::Store(mask + at, Mode6Words<false>(stopAt, block, Mode6Sum(block.p, next.p),
                                            Mode6Sum(before.p, block.p), before.e, next.e));
    }
    {
      const Mode6Block before = Mode6Terms(DiffAt(prev, cur, last - W));
      const Mode6Block block = Mode6Terms(DiffAt(prev, cur, last));
      const Mode6Block next =
          Mode6Terms(V::template ShiftIn<W - 8>(DiffAt(prev, cur, rowSize - W), V::Zero()));
      V::Store(mask + last, Mode6Words<false>(stopAt, block, Mode6Sum(block.p, next.p),
                                              Mode6Sum(before.p, block.p), before.e, next.e));
    }
    for (int i = rowSize - 8; i < rowSize; ++i) mask[i] = 0;
    Mode6LastStop(prev, cur, mask, rowSize, strength);
  }

  static void Override(MotionKernels& table) {
    static_assert(kModeCount >= 6, "the six modes below");
    table.difference[0] = Mode1;
    table.difference[1] = Mode2;
    table.difference[2] = Mode3;
    table.difference[3] = Mode4;
    table.difference[4] = Mode5;
    table.difference[5] = Mode6;
  }
};

}  // namespace
}  // namespace velmor::motion
