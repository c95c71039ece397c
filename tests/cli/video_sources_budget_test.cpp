// SPDX-License-Identifier: MIT
// A script of many video sources against the memory budget: one whose sources cannot all fit
// fails at once, before any is indexed, with one line naming the sources, the frame and how to
// raise the budget; one that fits renders the bytes a large budget renders, whatever the order
// its sources open in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// A script of sources VideoSources, each of its own name, merged in a chain so that the result
// reads every one of them.
std::string Variable(std::size_t i) {
  std::string name = "v";
  name += std::to_string(i);
  return name;
}

std::string ManySources(const std::vector<std::string>& paths) {
  std::string script;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    script += Variable(i);
    script += " = VideoSource(\"";
    script += paths[i];
    script += "\")\n";
  }
  std::string merged = Variable(0);
  for (std::size_t i = 1; i < paths.size(); i += 2) {
    const std::string second = Variable(i + 1 < paths.size() ? i + 1 : 0);
    merged = "MaskedMix(" + merged + ", " + Variable(i) + ", " + second + ")";
  }
  return script + merged + "\n";
}

TEST(VideoSourcesBudget, FailsBeforeIndexingOrFitsWithTheBytesOfALargeBudget) {
  TempDir dir;
  // About 7 MB at the least each (its pictures are 4:4:4): the decoder's pictures, the shared
  // source's frames and the clip's frame.
  const std::string clip =
      MakeTestClip(dir.File("clip.mp4"), "320x240", "25", 4, "-c:v libx264 -g 2");
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    // Hard links: one file's contents under names of their own, each indexed on its own.
    paths.push_back(dir.File(Variable(static_cast<std::size_t>(i)) + ".mp4"));
    std::filesystem::create_hard_link(clip, paths.back());
  }
  const auto run = [&](int sources, int megabytes, const std::string& cache) {
    std::filesystem::create_directory(cache);
    ProcessSetup setup;
    setup.env = {"VELMOR_INDEX_CACHE=" + cache};
    return RunProcess({VELMOR_RUN_PATH, "--memory", std::to_string(megabytes), "-c", "y4m", "-e",
                       ManySources({paths.begin(), paths.begin() + sources}), "-o", "-"},
                      setup);
  };
  const struct {
    int sources;
    int megabytes;
    bool fits;
  } cases[] = {
      {1, 16, true}, {8, 16, false}, {8, 80, true}, {24, 64, false}, {24, 200, true},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sources) + " sources at " + std::to_string(c.megabytes) + " MB");
    const std::string cache = dir.File("cache" + std::to_string(made++));
    const ProcessResult result = run(c.sources, c.megabytes, cache);
    const auto cached = std::distance(std::filesystem::directory_iterator(cache),
                                      std::filesystem::directory_iterator());
    if (c.fits) {
      ASSERT_EQ(result.exitCode, 0) << result.err;
      const ProcessResult large = run(c.sources, 2048, dir.File("cache" + std::to_string(made++)));
      ASSERT_EQ(large.exitCode, 0) << large.err;
      EXPECT_TRUE(result.out == large.out);
      EXPECT_EQ(cached, c.sources);
      continue;
    }
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.out.empty()) << "a failed run wrote " << result.out.size() << " bytes";
    // Not one source indexed: no index kept, no progress shown.
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(result.err.find("indexing"), std::string::npos) << result.err;
    // One line: the sources, the frame in the user's terms, the budget and how to raise it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    for (const std::string& part :
         {"the script's " + std::to_string(c.sources) + " video sources, which need ",
          std::string("a 320x240 YUY2 frame of 153600 bytes"),
          " do not fit in the memory budget of " + std::to_string(c.megabytes) + " MB",
          std::string("(--memory MB or VELMOR_MEMORY raises it)")}) {
      EXPECT_NE(result.err.find(part), std::string::npos) << part << "\n" << result.err;
    }
  }
}

// Sources the check cannot probe are opened as before, and say what is wrong with them: a file
// that is missing, and a path the script gives through a variable (which the check does not count).
TEST(VideoSourcesBudget, SourcesThatDoNotProbeAreLeftToTheirOpening) {
  TempDir dir;
  const std::string clip =
      MakeTestClip(dir.File("clip.mp4"), "320x240", "25", 4, "-c:v libx264 -g 2");
  const std::string missing = dir.File("missing.mp4");
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {"a = VideoSource(\"" + clip + "\")\nMaskedMix(a, a, VideoSource(\"" + missing + "\"))",
       "cannot open '" + missing + "'"},
      {"p = \"" + missing + "\"\nVideoSource(p)", "cannot open '" + missing + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessSetup setup;
    setup.env = {"VELMOR_INDEX_CACHE=off"};
    const ProcessResult result = RunProcess(
        {VELMOR_RUN_PATH, "--memory", "16", "-c", "y4m", "-e", c.script, "-o", "-"}, setup);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace velmor::testing
