// SPDX-License-Identifier: MIT
// The elements in real pipelines, run by GStreamer's own tools: found with their properties and
// pads; raw frames through velmor and maskedmix give velmor-run's bytes; refused inputs fail
// negotiation with a message that says why; VELMOR_CPU picks the kernels as in the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/gst/gst_support.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Raw files carry no header, so the pipelines and the scripts must both be told this same size. A
// frame is 160 * 72 * 2 = 23040 bytes in YUY2 and 46080 in a four-byte format; a different size on
// one side would cut the file at other places and shift every later row.
constexpr int kWidth = 160;
constexpr int kHeight = 72;
constexpr int kFrames = 6;

// Gives only the head of a pipeline: callers append " ! velmor", a named mix pad, or more
// rawvideoparse properties such as plane-strides, so nothing may follow the framerate here.
std::string RawParse(const std::string& path, const std::string& format, int width = kWidth,
                     int height = kHeight) {
  return "filesrc location=" + path + " ! rawvideoparse format=" + format +
         " width=" + std::to_string(width) + " height=" + std::to_string(height) +
         " framerate=25/1";
}

// Gives an expression rather than a statement, so that a test can nest it in a filter call or bind
// it to a name and use it several times.
std::string RawSource(const std::string& path, const char* pixelType) {
  return "RawSource(\"" + path + "\", " + std::to_string(kWidth) + ", " + std::to_string(kHeight) +
         ", \"" + pixelType + "\")";
}

// The tests build two routes from the same input file: Expected runs a script through velmor-run,
// Launch runs a pipeline through gst-launch-1.0, and the bytes of both are compared. Neither side
// holds stored reference data, so a change to both alike does not show here.
class GstPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(VELMOR_GST_SANITIZED)
    // GTEST_SKIP returns from SetUp, so the tool check below is not reached and the test body does
    // not run.
    GTEST_SKIP() << "gst-launch-1.0 and gst-inspect-1.0 cannot load a sanitized plug-in; the "
                    "normal build runs these tests";
#endif
    // Missing tools fail the test instead of skipping it, so a machine without them cannot pass
    // unnoticed.
    ASSERT_TRUE(std::string(GST_LAUNCH_PATH).size() && std::string(GST_INSPECT_PATH).size())
        << "gst-launch-1.0 or gst-inspect-1.0 was not found when the build was configured "
           "(scripts/install-deps.sh installs gstreamer1.0-tools)";
  }

  // A moving scene from velmor-run, as raw YUY2 frames.
  std::string Scene() {
    // Both routes read this one file, so a difference in their output cannot come from the input.
    const std::string path = dir_.File("scene.yuy2");
    const ProcessResult made =
        VelmorRun("SceneSource(" + std::to_string(kWidth) + ", " + std::to_string(kHeight) +
                      ", \"YUY2\", " + std::to_string(kFrames) + ")",
                  path);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return path;
  }

  // velmor-run's output of the script, as bytes.
  std::vector<unsigned char> Expected(const std::string& script) {
    // Each call writes the same file again; the bytes are read into memory before returning, so an
    // earlier result stays valid. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    const std::string path = dir_.File("expected.raw");
    const ProcessResult run = VelmorRun(script, path);
    EXPECT_EQ(run.exitCode, 0) << script << "\n" << run.err;
    return ReadBytes(path);
  }

  // The bytes the pipeline, ending in "! filesink", writes.
  std::vector<unsigned char> Launch(const std::string& pipeline) {
    // The sink is linked to whatever element the description names last. A pipeline with several
    // branches must therefore end with "maskedmix name=mix", not with one of its inputs.
    const std::string path = dir_.File("actual.raw");
    const ProcessResult run = GstLaunch(pipeline + " ! filesink location=" + path);
    EXPECT_EQ(run.exitCode, 0) << pipeline << "\n" << run.out << run.err;
    return ReadBytes(path);
  }

  TempDir dir_;
};

TEST_F(GstPipelineTest, InspectFindsBothElementsWithPropertiesAndPads) {
  struct Case {
    const char* element;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  // The texts are matched as plain substrings of the gst-inspect-1.0 output. The space that ends
  // "Default: 1 " matters: without it, a default of 15 would match as well.
  const Case cases[] = {
      {"velmor",
       {"SINK template: 'sink'", "SRC template: 'src'", "format: YUY2", "mode ", "strength ",
        "denoise ", "(string)GRAY8", "Integer. Range: 1 - 6 Default: 1 ",
        "Integer. Range: -1 - 1020 Default: 15 ", "controllable", "Boolean. Default: true",
        "post-messages", "threshold", "hysteresis", "min-duration", "MIT/X11",
        "https://github.com/velmor/velmor", "gst-launch-1.0", "Velmor developers"},
       {}},
      {"maskedmix",
       {"SINK template: 'base'", "SINK template: 'overlay'", "SINK template: 'mask'",
        "SRC template: 'src'", "(string)YUY2", "(string)BGRx", "(string)BGRA", "(string)GRAY8",
        "Availability: Always", "mask-threshold", "Integer. Range: 1 - 255 Default: 255",
        "gst-launch-1.0", "Velmor developers"},
       // The pads' properties a video aggregator's pads would have.
       {"zorder", "repeat-after-eos", "max-last-buffer-repeat"}},
  };
  for (const Case& c : cases) {
    const ProcessResult inspect = GstInspect(c.element);
    ASSERT_EQ(inspect.exitCode, 0) << c.element << ": " << inspect.out << inspect.err;
    // Shows that the element described was loaded from this plug-in's library.
    EXPECT_NE(inspect.out.find("libgstvelmor.so"), std::string::npos) << inspect.out;
    for (const char* text : c.shown) {
      EXPECT_NE(inspect.out.find(text), std::string::npos)
          << c.element << " lacks \"" << text << "\":\n"
          << inspect.out;
    }
    for (const char* text : c.hidden) {
      EXPECT_EQ(inspect.out.find(text), std::string::npos)
          << c.element << " shows \"" << text << "\":\n"
          << inspect.out;
    }
  }
}

TEST_F(GstPipelineTest, VelmorGivesTheRunnersBytesForEveryModeAndDenoise) {
  struct Case {
    int mode;
    int strength;
    bool denoise;
  };
  std::vector<Case> cases;
  // Six modes with denoise on and off make 12 cases; the three added below reach strengths other
  // than 15.
  for (int mode = 1; mode <= 6; ++mode) {
    cases.push_back({mode, 15, true});
    cases.push_back({mode, 15, false});
  }
  cases.push_back({1, -1, false});  // every pixel marked
  cases.push_back({2, 60, true});
  cases.push_back({5, 0, false});
  const std::string scene = Scene();
  for (const Case& c : cases) {
    // The same word serves both syntaxes, the script's named argument and the pipeline's property.
    const std::string denoise = c.denoise ? "true" : "false";
    const std::vector<unsigned char> expected =
        Expected("Velmor(" + RawSource(scene, "YUY2") + ", mode=" + std::to_string(c.mode) +
                 ", strength=" + std::to_string(c.strength) + ", denoise=" + denoise + ")");
    const std::vector<unsigned char> actual =
        Launch(RawParse(scene, "yuy2") + " ! velmor mode=" + std::to_string(c.mode) +
               " strength=" + std::to_string(c.strength) + " denoise=" + denoise);
    EXPECT_TRUE(SameFrames(expected, actual, kWidth * 2, kHeight))
        << "mode " << c.mode << ", strength " << c.strength << ", denoise " << denoise;
  }
}

// Base and overlay random; the mask's words are those the rule picks out (YUY2: the three marks,
// near misses, zero; RGB32: zero and non-zero with a single byte set) or random. The base
// keeps its first baseFrames frames.
void WriteMixInputs(const TempDir& dir, bool yuy2, int baseFrames) {
  // Fixed seeds: std::mt19937 gives the same sequence on every run and platform, so a failing
  // frame can be reproduced.
  std::mt19937 random(yuy2 ? 17u : 23u);
  // Counts four-byte words over all frames: 160 * 72 * 2 / 4 * 6 = 34560 for YUY2, which is one
  // word for two pixels, and 69120 for RGB32, one word for each pixel.
  const std::size_t words = std::size_t{kWidth} * kHeight * (yuy2 ? 2 : 4) / 4 * kFrames;
  // Words are written low byte first, so in YUY2 order 0x000000FF sets only the first pixel's luma
  // to 255, 0x00FF0000 only the second's, and 0x00FF00FF both. 0x000000FE misses by one, and
  // 0x80FF80FF has both lumas at 255 but chroma at 128.
  const uint32_t yuy2Words[] = {0x000000FFu, 0x00FF0000u, 0x00FF00FFu, 0u,
                                0x800000FFu, 0x000000FEu, 0x80FF80FFu};
  // Zero stands twice to be drawn more often. 0xFF000000 sets only the fourth byte, the one BGRx
  // leaves unused and BGRA uses for alpha.
  const uint32_t rgbWords[] = {0u, 0u, 0xFF000000u, 0x00000001u, 0x00FFFFFFu};
  std::vector<unsigned char> base, overlay, mask;
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t m = static_cast<uint32_t>(random());
    // A pick past the end of the table keeps the random word: pick 7 for YUY2, one word in eight,
    // and picks 5 to 7 for RGB32, three in eight.
    const unsigned pick = random() % 8;
    if (yuy2 && pick < 7) m = yuy2Words[pick];
    if (!yuy2 && pick < 5) m = rgbWords[pick];
    const uint32_t b = static_cast<uint32_t>(random());
    const uint32_t o = static_cast<uint32_t>(random());
    // Shifting the bytes out gives the same file whatever the byte order of the host.
    for (int k = 0; k < 4; ++k) {
      base.push_back(static_cast<unsigned char>(b >> (8 * k)));
      overlay.push_back(static_cast<unsigned char>(o >> (8 * k)));
      mask.push_back(static_cast<unsigned char>(m >> (8 * k)));
    }
  }
  // Cut after generation, so overlay and mask keep all six frames. For a base of four YUY2 frames,
  // 138240 / 6 * 4 = 92160 bytes remain.
  base.resize(base.size() / std::size_t{kFrames} * static_cast<std::size_t>(baseFrames));
  WriteBytes(dir.File("base.raw"), base);
  WriteBytes(dir.File("overlay.raw"), overlay);
  WriteBytes(dir.File("mask.raw"), mask);
}

TEST_F(GstPipelineTest, MaskedMixOfThreeStreamsGivesTheRunnersBytes) {
  struct Case {
    const char* pixelType;
    const char* gstFormat;
    std::size_t bytesPerPixel;
    int baseFrames;
  };
  // BGRx and BGRA are both held against the runner's RGB32, so the alpha byte must be treated just
  // like the unused one.
  const Case cases[] = {
      {"YUY2", "yuy2", 2, kFrames},
      {"RGB32", "bgrx", 4, kFrames},
      {"RGB32", "bgra", 4, kFrames},
      {"YUY2", "yuy2", 2, kFrames - 2},  // the output ends with the base
  };
  for (const Case& c : cases) {
    const bool yuy2 = c.bytesPerPixel == 2;
    WriteMixInputs(dir_, yuy2, c.baseFrames);
    const std::vector<unsigned char> expected =
        Expected("MaskedMix(" + RawSource(dir_.File("base.raw"), c.pixelType) + ", " +
                 RawSource(dir_.File("overlay.raw"), c.pixelType) + ", " +
                 RawSource(dir_.File("mask.raw"), c.pixelType) + ")");
    // Branches are linked by pad name, so base may come last in the text without changing its
    // role.
    const std::vector<unsigned char> actual =
        Launch(RawParse(dir_.File("overlay.raw"), c.gstFormat) + " ! mix.overlay " +
               RawParse(dir_.File("mask.raw"), c.gstFormat) + " ! mix.mask " +
               RawParse(dir_.File("base.raw"), c.gstFormat) + " ! mix.base maskedmix name=mix");
    EXPECT_TRUE(SameFrames(expected, actual, std::size_t{kWidth} * c.bytesPerPixel, kHeight))
        << c.gstFormat << ", base of " << c.baseFrames << " frames";
  }
}

// The frames of a tightly packed raw file with every row padded to `stride` bytes by a filler
// that no rule would leave alone.
void WritePadded(const std::string& from, const std::string& to, std::size_t rowSize,
                 std::size_t stride) {
  const std::vector<unsigned char> tight = ReadBytes(from);
  std::vector<unsigned char> padded;
  // Goes through the rows of all frames in one run, as frames follow each other without a gap: 72
  // * 6 = 432 rows for the scene.
  for (std::size_t row = 0; row < tight.size() / rowSize; ++row) {
    const auto start = tight.begin() + static_cast<std::ptrdiff_t>(row * rowSize);
    padded.insert(padded.end(), start, start + static_cast<std::ptrdiff_t>(rowSize));
    // The stride must be at least the row size, as this unsigned difference would otherwise wrap
    // to a huge count.
    padded.insert(padded.end(), stride - rowSize, 0xAB);
  }
  WriteBytes(to, padded);
}

// Rows that start further apart than their image (rawvideoparse's plane-strides) give the
// bytes of the tightly packed frames: the elements step by each frame's own stride and read
// nothing of the padding.
TEST_F(GstPipelineTest, PaddedRowsGiveTheSameBytes) {
  const std::string scene = Scene();
  const std::size_t rowSize = kWidth * 2;
  // 320 + 36 = 356 bytes, no multiple of 16 or 32, so successive rows also start at different
  // alignments.
  const std::size_t stride = rowSize + 36;
  const std::string padded = dir_.File("padded.yuy2");
  WritePadded(scene, padded, rowSize, stride);
  const std::string parsePadded =
      RawParse(padded, "yuy2") + " plane-strides=<" + std::to_string(stride) + ">";
  struct Case {
    const char* script;
    std::string pipeline;
  };
  const std::string a = RawSource(scene, "YUY2");
  // Each tee branch needs its own queue. The tee pushes to its branches one after another in one
  // thread, while maskedmix waits for all its pads; without queues the first branch could block
  // the others for good.
  const Case cases[] = {
      {"Velmor(a, mode=2)", parsePadded + " ! velmor mode=2"},
      {"Velmor(a, mode=6, denoise=false)", parsePadded + " ! velmor mode=6 denoise=false"},
      {"MaskedMix(a, a.Velmor(mode=3, denoise=false), a.Velmor())",
       parsePadded + " ! tee name=t t. ! queue ! mix.base t. ! queue ! velmor mode=3 " +
           "denoise=false ! mix.overlay t. ! queue ! velmor ! mix.mask maskedmix name=mix"},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> expected = Expected("a = " + a + "\n" + c.script);
    // The runner reads the tight file and only the pipeline reads the padded one, so both outputs
    // are compared with the tight row size.
    EXPECT_TRUE(SameFrames(expected, Launch(c.pipeline), rowSize, kHeight)) << c.script;
  }
}

TEST_F(GstPipelineTest, VelmorFeedingMaskedMixGivesTheRunnersTypicalScript) {
  const std::string scene = Scene();
  const std::string a = RawSource(scene, "YUY2");
  const std::vector<unsigned char> expected =
      Expected("a = " + a + "\nMaskedMix(a, a.Velmor(mode=2, denoise=false), a.Velmor())");
  const std::vector<unsigned char> actual =
      Launch(RawParse(scene, "yuy2") +
             " ! tee name=t t. ! queue ! mix.base t. ! queue ! velmor mode=2 "
             "denoise=false ! mix.overlay t. ! queue ! velmor ! mix.mask maskedmix name=mix");
  EXPECT_TRUE(SameFrames(expected, actual, kWidth * 2, kHeight));
}

TEST_F(GstPipelineTest, RefusedInputsFailWithAMessageThatSaysWhy) {
  struct Case {
    const char* what;
    std::string pipeline;
    const char* message;
  };
  const std::string raw = dir_.File("any.raw");
  // Enough for two frames of the largest format used, 46080 bytes each. The content is irrelevant
  // because the refusal comes from the format.
  WriteBytes(raw, std::vector<unsigned char>(std::size_t{kWidth} * kHeight * 4 * 2, 0x40));
  const std::string yuy2 = RawParse(raw, "yuy2");
  const Case cases[] = {
      {"I420 into velmor", RawParse(raw, "i420") + " ! velmor", "Velmor: YUY2 data only"},
      {"BGRx into velmor", RawParse(raw, "bgrx") + " ! velmor",
       "Velmor: sorry RGB32 not yet supported"},
      {"I420 into maskedmix",
       RawParse(raw, "i420") + " ! mix.base " + RawParse(raw, "i420") + " ! mix.overlay " +
           RawParse(raw, "i420") + " ! mix.mask maskedmix name=mix",
       "MaskedMix: RGB32 or YUY2 data only"},
  };
  for (const Case& c : cases) {
    // A sink that does not wait in PAUSED: gst-launch-1.0 1.22 can hang when two errors (the
    // refusal, then upstream's not-negotiated) come in while it waits for the pre-roll.
    const ProcessResult run = GstLaunch(c.pipeline + " ! fakesink async=false");
    EXPECT_NE(run.exitCode, 0) << c.what;
    const std::string output = run.out + run.err;
    // The exit code alone could come from a mistyped pipeline; this line and the message below tie
    // the failure to an element's own refusal.
    EXPECT_NE(output.find(std::string("ERROR: from element")), std::string::npos) << output;
    EXPECT_NE(output.find(c.message), std::string::npos)
        << c.what << ": no \"" << c.message << "\" in\n"
        << output;
  }
}

TEST_F(GstPipelineTest, VelmorCpuCapsTheKernelsBothElementsPick) {
  struct Case {
    const char* cap;
    const char* kernels;  // as the elements log them
  };
  // The capital C checks that the cap is read without regard to case.
  std::vector<Case> cases{{"c", "c"}, {"C", "c"}};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // A level is expected only where this processor supports it, so the list grows with the machine.
  if (__builtin_cpu_supports("sse2")) cases.push_back({"sse2", "sse2"});
  if (__builtin_cpu_supports("avx2")) {
    cases.push_back({"avx2", "avx2"});
    cases.push_back({nullptr, "avx2"});  // no cap: the processor's best
  }
#endif
  const std::string scene = Scene();
  const std::string pipeline = RawParse(scene, "yuy2") +
                               " ! tee name=t t. ! queue ! mix.base t. ! queue ! mix.overlay t. "
                               "! queue ! velmor ! mix.mask maskedmix name=mix ! fakesink";
  // Level 4 is GStreamer's INFO, set for just these two categories. The variables must stay set
  // while the launched process starts, as it inherits them.
  const ScopedEnv debug("GST_DEBUG", "velmor:4,maskedmix:4");
  const ScopedEnv noColor("GST_DEBUG_NO_COLOR", "1");
  for (const Case& c : cases) {
    const ScopedEnv cap("VELMOR_CPU", c.cap);
    const ProcessResult run = GstLaunch(pipeline);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The newline, added to the searched line too, anchors the name at the line's end, so a longer
    // name that starts with "c" does not pass for "c".
    const std::string logged = std::string("kernels: ") + c.kernels + "\n";
    int found = 0;
    for (const std::string& line : Lines(run.err)) {
      if (line.find("kernels: ") == std::string::npos) continue;
      EXPECT_NE((line + "\n").find(logged), std::string::npos)
          << "VELMOR_CPU=" << (c.cap ? c.cap : "(unset)") << ": " << line;
      ++found;
    }
    // Without this count, a log with no kernel line at all would pass the loop above.
    EXPECT_EQ(found, 2) << "both elements say which kernels they use:\n" << run.err;
  }
}

// The live examples of docs/gstreamer.md, with videotestsrc standing in for the camera.
TEST_F(GstPipelineTest, TheLiveExamplesNegotiateAndRun) {
  const std::string camera =
      "videotestsrc is-live=true pattern=ball num-buffers=15 ! "
      "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1";
  // In the second example the overlay source has no num-buffers and would run on; the pipeline
  // still ends because the mix ends with its base, the 15 camera frames.
  const std::string examples[] = {
      camera + " ! velmor mode=2 ! videoconvert ! fakesink",
      camera +
          " ! tee name=t t. ! queue ! mix.base t. ! queue ! velmor mode=2 ! mix.mask "
          "videotestsrc is-live=true pattern=red ! "
          "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1 ! mix.overlay "
          "maskedmix name=mix ! videoconvert ! fakesink",
  };
  for (const std::string& example : examples) {
    const ProcessResult run = GstLaunch(example);
    EXPECT_EQ(run.exitCode, 0) << example << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("Got EOS"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace velmor::testing
