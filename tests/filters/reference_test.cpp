// SPDX-License-Identifier: MIT
// Frames compared with checked-in references (tests/references/*.txt): every mode with and
// without denoise, and both merges, on frames made here deterministically, at every CPU level
// this machine runs (velmor-run's output is compared with them in
// tests/cli/runner_references_test.cpp). A change to any rule's bytes shows here even where
// the hand-made tables of the rule tests do not reach.
//
// Their format is in tests/support/references.h: a hash per frame. To regenerate them on
// purpose, after a change meant to alter the bytes:
//   VELMOR_WRITE_REFERENCES=1 build/tests/velmor_tests --gtest_filter='References*'
// which rewrites the files in the source tree (review the diff before committing it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "simd/cpu_levels.h"
#include "tests/support/memory_clip.h"
#include "tests/support/references.h"

namespace velmor::testing {
namespace {

constexpr int kWidth = 90;  // a row of 180 or 360 bytes: a tail after every vector width
constexpr int kHeight = 36;
constexpr int kFrames = 8;

// Bytes that cover 0..255 in every frame and move from frame to frame, from the position alone.
Bytes Pattern(const VideoInfo& vi, int n, uint32_t salt) {
  Bytes bytes(static_cast<std::size_t>(vi.RowSize()) * static_cast<std::size_t>(vi.height));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    uint32_t v =
        static_cast<uint32_t>(i) * 2654435761u ^ (static_cast<uint32_t>(n) + salt) * 40503u;
    v ^= v >> 15;
    bytes[i] = static_cast<uint8_t>(v * 2246822519u >> 24);
  }
  return bytes;
}

// A mask for the merge: each word one the rule picks out or a near miss (YUY2: the three marks,
// zero, a mark with a chroma byte set, a luma of 254; RGB32: zero, one byte set, the pattern).
Bytes MaskPattern(const VideoInfo& vi, int n) {
  static const uint32_t kYuy2Words[] = {0x000000FFu, 0x00FF0000u, 0x00FF00FFu,
                                        0u,          0x800000FFu, 0x000000FEu};
  static const uint32_t kRgbWords[] = {0u, 0xFF000000u, 0x00000001u, 0u};
  Bytes bytes = Pattern(vi, n, 2);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const unsigned pick = bytes[i];
    uint32_t word = vi.IsYUY2() ? kYuy2Words[pick % 6] : pick % 5 < 4 ? kRgbWords[pick % 5] : 0;
    if (!vi.IsYUY2() && pick % 5 == 4) std::memcpy(&word, &bytes[i], 4);
    std::memcpy(&bytes[i], &word, 4);
  }
  return bytes;
}

PClip PatternClip(unsigned char pixelType, bool mask) {
  const VideoInfo vi = MakeInfo(kWidth, kHeight, pixelType, kFrames);
  std::vector<Bytes> frames;
  for (int n = 0; n < kFrames; ++n) frames.push_back(mask ? MaskPattern(vi, n) : Pattern(vi, n, 1));
  return PClip(new MemoryClip(vi, std::move(frames)));
}

struct Reference {
  std::string name;  // tests/references/<name>.txt
  // What made the frames, for the file's first line: for the masks, the velmor-run script that
  // makes them (tests/cli/runner_references_test.cpp and the Wine test run it).
  std::string description;
  // The frames' clip in env.
  std::function<PClip(host::Environment&)> make;
  bool mask = false;  // a motion mask: later frames must mark some bytes and not all
};

PClip Scene(host::Environment& env, const char* pixelType) {
  return env
      .Invoke("SceneSource",
              {AVSValue(kWidth), AVSValue(kHeight), AVSValue(pixelType), AVSValue(kFrames)})
      .AsClip();
}

std::vector<Reference> References() {
  // A strength per mode that leaves both marked and unmarked pixels on the scene.
  const int strengths[] = {15, 40, 40, 25, 30, 2};
  std::vector<Reference> list;
  for (int mode = 1; mode <= 6; ++mode) {
    for (const bool denoise : {false, true}) {
      const int strength = strengths[mode - 1];
      const std::string call = "Velmor(mode=" + std::to_string(mode) +
                               ", strength=" + std::to_string(strength) +
                               ", denoise=" + (denoise ? "true" : "false") + ")";
      const std::string script = "SceneSource(" + std::to_string(kWidth) + ", " +
                                 std::to_string(kHeight) + ", \"YUY2\", " +
                                 std::to_string(kFrames) + ")." + call;
      list.push_back({"velmor_mode" + std::to_string(mode) + (denoise ? "_denoise" : ""), script,
                      [=](host::Environment& env) {
                        return env
                            .Invoke("Velmor", {AVSValue(Scene(env, "YUY2"))},
                                    {{"mode", AVSValue(mode)},
                                     {"strength", AVSValue(strength)},
                                     {"denoise", AVSValue(denoise)}})
                            .AsClip();
                      },
                      true});
    }
  }
  for (const char* format : {"YUY2", "RGB32"}) {
    const unsigned char pixelType =
        std::string(format) == "YUY2" ? VideoInfo::YUY2 : VideoInfo::BGR32;
    list.push_back(
        {std::string("masked_mix_") + (pixelType == VideoInfo::YUY2 ? "yuy2" : "rgb32"),
         std::string("MaskedMix(SceneSource(90, 36, \"") + format +
             "\", 8), overlay, mask): overlay and mask the test's Pattern and MaskPattern",
         [=](host::Environment& env) {
           return env
               .Invoke("MaskedMix",
                       {AVSValue(Scene(env, format)), AVSValue(PatternClip(pixelType, 1)),
                        AVSValue(PatternClip(pixelType, 2))})
               .AsClip();
         },
         false});
  }
  return list;
}

std::vector<std::string> Hashes(const PClip& clip, host::Environment& env) {
  std::vector<std::string> lines;
  for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) {
    const Bytes bytes = FrameBytes(clip->GetFrame(n, &env));
    lines.push_back(ReferenceLine(static_cast<std::size_t>(n), bytes.data(), bytes.size()));
  }
  return lines;
}

void WriteReference(const Reference& ref, const std::vector<std::string>& lines) {
  std::ofstream out(ReferencePath(ref.name));
  out << "# " << ref.description << "\n"
      << "# frame, FNV-1a 64 of its rows (tests/filters/reference_test.cpp)\n";
  for (const std::string& line : lines) out << line << "\n";
}

host::EnvironmentOptions AtLevel(host::CpuLevel level) {
  host::EnvironmentOptions options = PoisonedOptions();
  options.cpuCap = level;
  return options;
}

TEST(References, EveryModeAndMergeGivesTheStoredFramesAtEveryCpuLevel) {
  const bool write = std::getenv("VELMOR_WRITE_REFERENCES") != nullptr;
  const long cpuFlags = cpu::DetectCpuFlags();
  for (const Reference& ref : References()) {
    SCOPED_TRACE(ref.name);
    if (write) {
      host::Environment env(AtLevel(host::CpuLevel::kC));
      env.LoadPlugin(VELMOR_PLUGIN_PATH);
      WriteReference(ref, Hashes(ref.make(env), env));
      std::printf("wrote %s\n", ReferencePath(ref.name).string().c_str());
    }
    const std::vector<std::string> expected = ReadReference(ref.name);
    ASSERT_EQ(expected.size(), std::size_t{kFrames})
        << "no reference " << ReferencePath(ref.name).string()
        << " (VELMOR_WRITE_REFERENCES=1 writes it)";
    for (const cpu::Level& level : cpu::Levels()) {
      if (!cpu::Runs(level, cpuFlags)) continue;
      SCOPED_TRACE(level.name);
      host::Environment env(AtLevel(static_cast<host::CpuLevel>(cpu::IndexOf(level.id))));
      env.LoadPlugin(VELMOR_PLUGIN_PATH);
      const PClip clip = ref.make(env);
      EXPECT_EQ(Hashes(clip, env), expected);
      if (ref.mask) {
        // A reference of all-marked or all-clear masks would let a broken threshold pass.
        const Bytes last = FrameBytes(clip->GetFrame(kFrames - 1, &env));
        std::size_t marked = 0;
        for (std::size_t i = 0; i < last.size(); i += 2) marked += last[i] != 0;
        EXPECT_GT(marked, 0u);
        EXPECT_LT(marked, last.size() / 2);
      }
    }
  }
}

}  // namespace
}  // namespace velmor::testing
