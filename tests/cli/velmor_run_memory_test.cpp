// SPDX-License-Identifier: MIT
// velmor-run's memory budget end to end: --memory and VELMOR_MEMORY set it, a script whose frames
// cannot fit fails at once with one line naming it, and a budget that holds fewer workers than
// asked for gives the same bytes with fewer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/scoped_variable.h"

namespace velmor::testing {
namespace {

ProcessResult RunRunner(std::vector<std::string> args) {
  args.insert(args.begin(), VELMOR_RUN_PATH);
  return RunProcess(args);
}

const std::string kMix =
    "a = SceneSource(1024, 768, \"YUY2\", 12)\nMaskedMix(a, a.Velmor(mode=2), Velmor(a))";
// 6 MB a frame: two fit in 16 MB, the graph needs several.
const std::string kLargeMix =
    "a = SceneSource(2048, 1536, \"YUY2\", 3)\nMaskedMix(a, a.Velmor(mode=2), Velmor(a))";

TEST(RunnerMemory, AScriptThatCannotFitFailsAtOnceWithOneLine) {
  const std::string line =
      "velmor-run: the script's graph, which holds 9 frames (54 MB more) when its caches are "
      "full, the largest a 2048x1536 YUY2 frame of 6291456 bytes, does not fit in the memory "
      "budget of 16 MB, which holds nothing (--memory MB or VELMOR_MEMORY raises it)";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    // The figures are the plain layout's: a checked run's guard bytes would add to the MB.
    const ScopedVariable guard("VELMOR_GUARD", "off");
    const ScopedVariable offset("VELMOR_FRAME_OFFSET", nullptr);
    const ProcessResult result =
        RunRunner({"--memory", "16", "--threads", threads, "-e", kLargeMix, "-o", "-"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{line});
  }
  // A preview sheet is charged before its frames render.
  const ProcessResult preview =
      RunRunner({"--memory", "16", "--preview", "0", "-o", "sheet.png", "-e",
                 "a = SceneSource(2048, 1024, \"RGB32\", 1)\nMaskedMix(a, a, a)"});
  EXPECT_EQ(preview.exitCode, 1);
  EXPECT_EQ(Lines(preview.err),
            std::vector<std::string>{"velmor-run: --preview: a sheet of 6144x1024 RGB pixels "
                                     "(25165824 bytes) does not fit in the memory budget of 16 "
                                     "MB, which holds nothing (--memory MB or VELMOR_MEMORY "
                                     "raises it)"});
}

// The result is rendered past its cache, so a frame that fits once is enough for a source alone:
// 10 MB frames in a 16 MB budget, at one thread and at four.
TEST(RunnerMemory, AResultRenderedPastItsCacheNeedsOneFrame) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const ProcessResult result = RunRunner({"--memory", "16", "--threads", threads, "-e",
                                            "SceneSource(2560, 2048, \"YUY2\", 2)", "-o", "-"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.size(), 2u * 2560 * 2 * 2048);
  }
}

// --info renders nothing: a graph whose frames do not fit is still described; with an output it
// fails as any render does.
TEST(RunnerMemory, InfoOfAGraphTooLargeToRenderStillPrints) {
  const ProcessResult info = RunRunner({"--memory", "16", "--info", "-e", kLargeMix});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("width: 2048"), std::string::npos) << info.out;
  const ProcessResult render =
      RunRunner({"--memory", "16", "--info", "-e", kLargeMix, "-o", "/dev/null"});
  EXPECT_EQ(render.exitCode, 1);
  EXPECT_NE(render.err.find("the script's graph, which holds"), std::string::npos) << render.err;
}

TEST(RunnerMemory, VelmorMemorySetsTheBudgetAndTheOptionOverridesIt) {
  setenv("VELMOR_MEMORY", "16", 1);
  const ProcessResult small = RunRunner({"-e", kLargeMix, "-o", "/dev/null"});
  const ProcessResult overridden =
      RunRunner({"--memory", "256", "-e", kLargeMix, "-o", "/dev/null"});
  setenv("VELMOR_MEMORY", "lots", 1);
  const ProcessResult bad = RunRunner({"-e", kMix, "-o", "/dev/null"});
  unsetenv("VELMOR_MEMORY");
  EXPECT_EQ(small.exitCode, 1);
  EXPECT_NE(small.err.find("the memory budget of 16 MB"), std::string::npos) << small.err;
  EXPECT_EQ(overridden.exitCode, 0) << overridden.err;
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(Lines(bad.err),
            std::vector<std::string>{"velmor-run: VELMOR_MEMORY must be a number "
                                     "of megabytes from 16 to 1048576, not 'lots'"});
}

// 1024x768 YUY2 takes 1.5 MB a frame; one graph of the mix holds about a dozen. A budget of 64 MB
// holds a few workers, not 16: the run takes fewer and writes the same bytes.
TEST(RunnerMemory, ABudgetForFewerWorkersGivesTheSameBytes) {
  const ProcessResult reference = RunRunner({"--threads", "1", "-e", kMix, "-o", "-"});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  ASSERT_EQ(reference.out.size(), std::size_t{1024} * 768 * 2 * 12);
  for (const char* memory : {"32", "64"}) {
    SCOPED_TRACE(memory);
    const ProcessResult result =
        RunRunner({"--threads", "16", "--memory", memory, "-e", kMix, "-o", "-"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out == reference.out);
  }
}

}  // namespace
}  // namespace velmor::testing
