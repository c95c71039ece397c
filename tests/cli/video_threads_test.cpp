// Video outputs written from several threads: the writer gets the frames in order, so the file
// is the one a single thread writes. (Matroska files carry a date and a random id, so they differ
// from run to run whatever the thread count, and are left out.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace velmor::testing
