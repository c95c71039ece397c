// SPDX-License-Identifier: MIT
// An output that names a video file the script reads is refused before rendering: renamed over
// it at the end, it would lose the input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

TEST(VideoOutputChecksTest, AnOutputOnAnInputIsRefused) {
  TempDir dir;
  const std::string input = MakeTestClip(dir.File("in.mkv"), "32x16", "25", 3, "-c:v ffv1");
  std::filesystem::create_hard_link(input, dir.File("same.mkv"));
  const std::string before = ReadAll(input);
  const std::string script = "VideoSource(\"" + input + "\")";
  for (const std::string& output : {input, dir.File("same.mkv"), dir.File("./in.mkv")}) {
    SCOPED_TRACE(output);
    const ProcessResult result = RunProcess({VELMOR_RUN_PATH, "-o", output, "-e", script});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(Lines(result.err),
              std::vector<std::string>{"velmor-run: the output '" + output +
                                       "' is the video file '" + input + "' the script reads"});
    EXPECT_EQ(ReadAll(input), before);
  }
}

}  // namespace
}  // namespace velmor::testing
