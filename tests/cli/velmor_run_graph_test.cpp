// SPDX-License-Identifier: MIT
// Scripts with reused clips and deep graphs, end to end: the nested merge renders in linear time,
// a 100,000-call chain renders on every thread count, and a chain deeper than the render stack
// holds fails at once with one line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/render_stack.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

std::string Chain(int calls) {
  std::string script = "SceneSource(16, 4, \"YUY2\", 3)";
  script.reserve(script.size() + static_cast<std::size_t>(calls) * 9);
  for (int i = 0; i < calls; ++i) script += ".Velmor()";
  return script;
}

// Runs the script from a file: a long one is more than a command line takes.
ProcessResult RunScript(const std::string& script, std::vector<std::string> args) {
  TempDir dir;
  WriteText(dir.File("script.avs"), script);
  args.insert(args.begin(), VELMOR_RUN_PATH);
  args.push_back(dir.File("script.avs"));
  return RunProcess(args);
}

TEST(RunnerGraphs, DeepAndReusingScriptsRenderTheSameAtEveryThreadCount) {
  // Guarded frames are checked against every frame of the pool after each frame served, which a
  // graph of 100,000 calls makes quadratic: these runs go unguarded (the sanitizers still watch).
  const char* guard = std::getenv("VELMOR_GUARD");
  const std::string savedGuard = guard ? guard : "";
  setenv("VELMOR_GUARD", "off", 1);
  struct Restore {
    const char* had;
    const std::string& value;
    ~Restore() {
      if (had) {
        setenv("VELMOR_GUARD", value.c_str(), 1);
      } else {
        unsetenv("VELMOR_GUARD");
      }
    }
  } restore{guard, savedGuard};
  std::string nested = "x = SceneSource(64, 48, \"YUY2\", 4)\n";
  for (int level = 0; level < 10; ++level) nested += "x = MaskedMix(x, x, x.Velmor())\n";
  nested += "x\n";
  const struct {
    const char* name;
    std::string script;
    std::size_t bytes;
  } cases[] = {
      {"10 nested merges", nested, 64 * 48 * 2 * 4},
      {"100,000 chained calls", Chain(100000), 16 * 4 * 2 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reference;
    for (const char* threads : {"1", "3"}) {
      const ProcessResult result = RunScript(c.script, {"--threads", threads, "-o", "-"});
      ASSERT_EQ(result.exitCode, 0) << "--threads " << threads << ": " << result.err;
      EXPECT_EQ(result.out.size(), c.bytes);
      if (reference.empty()) reference = result.out;
      EXPECT_TRUE(result.out == reference) << "--threads " << threads;
    }
  }
}

TEST(RunnerGraphs, AChainDeeperThanTheStackHoldsFailsWithOneLine) {
  const int most = host::MaxGraphDepth(host::kRenderStackBytes);
  const ProcessResult result = RunScript(Chain(most), {"--info"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Lines(result.err),
            std::vector<std::string>{"velmor-run: Velmor: the script's graph would be " +
                                     std::to_string(most + 1) + " calls deep; the most is " +
                                     std::to_string(most) +
                                     ", what the render threads' stack holds (line 1)"});
}

}  // namespace
}  // namespace velmor::testing
