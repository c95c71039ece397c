// SPDX-License-Identifier: MIT
// Velmor votes bands of raw rows while it is still writing the rest: at every CPU level, the frame
// it returns and the raw mask frame it wrote must hold the bytes of the scalar rows written one
// after the other and voted as a whole frame afterwards. The host here hands out new frames full
// of random bytes and keeps a handle on each raw mask once the filter has taken its write pointer,
// as a host that looks at the raw mask would.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "motion_mask/kernels.h"
#include "motion_mask/velmor.h"
#include "tests/support/kernel_support_gtest.h"
#include "tests/support/velmor_runner.h"

namespace velmor::testing {
namespace {

class RawMaskEnvironment : public host::Environment {
 public:
  explicit RawMaskEnvironment(host::CpuLevel level) : host::Environment(Options(level)) {
    LoadPlugin(VELMOR_PLUGIN_PATH);
  }

  // Every caller here (the source clip, the filter) takes its write pointer before it asks for the
  // next frame, and holds each frame for the whole request: a handle on the frame handed out
  // before is taken at each call. For a request of Velmor frame 1, held ends as the two source
  // frames and the raw mask, in that order (the denoised frame is asked for last).
  PVideoFrame AVS_STDCALL NewVideoFrame(const VideoInfo& vi, int align) override {
    if (last_ != nullptr) held.push_back(PVideoFrame(last_));
    PVideoFrame frame = host::Environment::NewVideoFrame(vi, align);
    unsigned char* p = frame->GetWritePtr();
    for (int y = 0; y < frame->GetHeight(); ++y) {
      for (int x = 0; x < frame->GetRowSize(); ++x) {
        p[y * frame->GetPitch() + x] = static_cast<unsigned char>(rng_());
      }
    }
    last_ = frame.operator->();
    return frame;
  }

  void StartRequest() {
    held.clear();
    last_ = nullptr;
  }

  std::vector<PVideoFrame> held;

 private:
  static host::EnvironmentOptions Options(host::CpuLevel level) {
    host::EnvironmentOptions options = host::EnvironmentOptions::FromProcessEnvironment();
    options.cpuCap = level;
    return options;
  }

  std::mt19937 rng_{2024};
  VideoFrame* last_ = nullptr;
};

struct Reference {
  Bytes raw;
  Bytes denoised;
};

// The scalar rows of the mode one after the other, then the scalar vote of the whole frame.
Reference ScalarReference(const Bytes& prev, const Bytes& cur, int rowSize, int height, int mode,
                          int strength) {
  const motion::MotionKernels& scalar = motion::ScalarMotionKernels();
  Reference r{Bytes(prev.size()), Bytes(prev.size())};
  for (int y = 0; y < height; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(rowSize);
    scalar.difference[mode - 1](prev.data() + at, cur.data() + at, r.raw.data() + at, rowSize,
                                strength);
  }
  scalar.denoise(r.raw.data(), rowSize, r.denoised.data(), rowSize, rowSize, height);
  return r;
}

// Where two frames' rows first differ, or "".
std::string FirstDifference(const Bytes& expected, const Bytes& actual, int rowSize) {
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] != actual[i]) {
      return "row " + std::to_string(i / static_cast<std::size_t>(rowSize)) + " byte " +
             std::to_string(i % static_cast<std::size_t>(rowSize)) + ": expected " +
             std::to_string(expected[i]) + ", got " + std::to_string(actual[i]);
    }
  }
  return expected.size() == actual.size() ? "" : "sizes differ";
}

std::vector<std::string> EveryLevel() {
  std::vector<std::string> names{"c"};
  for (const std::string& name : FasterIsaNames()) names.push_back(name);
  return names;
}

class VelmorBands : public ::testing::TestWithParam<std::string> {};

TEST_P(VelmorBands, ResultAndRawMaskAreTheScalarWholeFramesBytes) {
  const std::string level = GetParam();
  if (level != "c") {
    VELMOR_REQUIRE_ISA(level, isa);
  }
  host::CpuLevel cap{};
  ASSERT_TRUE(host::ParseCpuLevel(level, cap));
  RawMaskEnvironment env(cap);
  std::mt19937 rng(31);
  struct Size {
    int width;
    int height;
  };
  std::vector<Size> sizes;
  // Heights 1 .. 6 cut the vote's five rows at both edges; the tall ones end a band just before,
  // at and after the frame's last rows, and one frame holds several bands.
  for (const int width : {2, 6, 10, 18, 34, 66, 130}) {
    for (const int height : {1, 2, 3, 4, 5, 6}) sizes.push_back({width, height});
  }
  sizes.push_back({642, 37});
  constexpr int kBand = Velmor::kVoteBand;
  for (const int height : {kBand + 1, kBand + 2, 2 * kBand + 5}) sizes.push_back({130, height});
  for (const Size& size : sizes) {
    const int rowSize = 2 * size.width;
    Bytes prev(static_cast<std::size_t>(rowSize) * static_cast<std::size_t>(size.height));
    Bytes cur = prev;
    // Blocks that move and blocks that do not, so the vote keeps some marks and clears others,
    // with noise over both.
    for (std::size_t i = 0; i < prev.size(); ++i) {
      const std::size_t pixel = i / 2;
      const bool moving = ((pixel % static_cast<std::size_t>(size.width)) / 7 +
                           pixel / static_cast<std::size_t>(size.width) / 5) %
                              2 ==
                          0;
      prev[i] = static_cast<uint8_t>(rng());
      const int step = moving ? 40 + static_cast<int>(rng() % 60) : static_cast<int>(rng() % 12);
      cur[i] = static_cast<uint8_t>((prev[i] + step) & 0xFF);
    }
    PClip source(
        new MemoryClip(MakeInfo(size.width, size.height, VideoInfo::YUY2, 0), {prev, cur}));
    for (int mode = 1; mode <= motion::kModeCount; ++mode) {
      for (const bool denoise : {false, true}) {
        SCOPED_TRACE(::testing::Message() << level << " " << size.width << "x" << size.height
                                          << " mode " << mode << (denoise ? " denoised" : " raw"));
        const int strength = 15;
        const Reference expected = ScalarReference(prev, cur, rowSize, size.height, mode, strength);
        PClip velmor =
            UncachedClip(env.Invoke("Velmor", {AVSValue(source)},
                                    {{"mode", mode}, {"strength", strength}, {"denoise", denoise}})
                             .AsClip());
        env.StartRequest();
        const PVideoFrame result = velmor->GetFrame(1, &env);
        ASSERT_EQ(env.held.size(), 3u);
        EXPECT_EQ(FirstDifference(expected.raw, FrameBytes(env.held[2]), rowSize), "")
            << "raw mask frame";
        EXPECT_EQ(FirstDifference(denoise ? expected.denoised : expected.raw, FrameBytes(result),
                                  rowSize),
                  "")
            << "returned frame";
        env.StartRequest();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Level, VelmorBands, ::testing::ValuesIn(EveryLevel()), IsaParamName);

}  // namespace
}  // namespace velmor::testing
