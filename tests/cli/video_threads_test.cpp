// SPDX-License-Identifier: MIT
// Video outputs written from several threads: the writer gets the frames in order, so the file
// is the one a single thread writes. (Matroska files carry a date and a random id, so they differ
// from run to run whatever the thread count, and are left out.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

TEST(VideoThreadsTest, EveryThreadCountWritesTheSameFile) {
  TempDir dir;
  const std::string script =
      "a = SceneSource(64, 48, \"YUY2\", 9)\nMaskedMix(a, a.Velmor(mode=2, denoise=false), "
      "Velmor(a))";
  for (const char* extension : {"y4m", "avi", "mp4"}) {
    SCOPED_TRACE(extension);
    const std::string one = dir.File(std::string("one.") + extension);
    ProcessResult result = RunProcess({VELMOR_RUN_PATH, "--threads", "1", "-e", script, "-o", one});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* threads : {"2", "8"}) {
      const std::string many = dir.File(std::string("many.") + extension);
      result = RunProcess({VELMOR_RUN_PATH, "--threads", threads, "-e", script, "-o", many});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_TRUE(ReadBytes(many) == ReadBytes(one)) << "--threads " << threads;
    }
  }
}

// One decoder serves every worker: a video read from standard input (a file given as stdin)
// gives the file's frames at every thread count.
TEST(VideoThreadsTest, VideoFromStandardInputWorksAtEveryThreadCount) {
  TempDir dir;
  const std::string clip =
      MakeTestClip(dir.File("in.mp4"), "64x48", "25", 30, "-c:v libx264 -g 12 -bf 2");
  const std::string script = "a = VideoSource(\"FILE\")\nMaskedMix(a, a.Velmor(mode=2), Velmor(a))";
  auto withFile = [&](const std::string& file) {
    std::string text = script;
    text.replace(text.find("FILE"), 4, file);
    return text;
  };
  const ProcessResult reference =
      RunProcess({VELMOR_RUN_PATH, "--threads", "1", "-e", withFile(clip), "-o", "-"});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  ASSERT_EQ(reference.out.size(), std::size_t{64} * 48 * 2 * 30);
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const std::string out = dir.File(std::string("out") + threads + ".raw");
    const std::string command = std::string(VELMOR_RUN_PATH) + " --threads " + threads + " -e '" +
                                withFile("/dev/stdin") + "' -o " + out + " < " + clip;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<unsigned char> bytes = ReadBytes(out);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == reference.out);
  }
}

}  // namespace
}  // namespace velmor::testing
