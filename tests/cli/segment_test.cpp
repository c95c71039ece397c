// SPDX-License-Identifier: MIT
// velmor-run --segment K/N: the segments of a motion-mask script, put end to end, are the whole
// run's frames and its report's rows, on one thread and on several.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// 23 frames: a prime, so most counts split it unevenly. The mask compares each frame with the
// one before, which a segment's first frame reads from the segment before it.
constexpr const char* kScript =
    "source = SceneSource(96, 64, \"YUY2\", 23)\n"
    "mask = Velmor(source, mode=2, strength=6)\n"
    "MaskedMix(source, Velmor(source, mode=1), mask)\n";

ProcessResult RunVelmorRun(std::vector<std::string> args) {
  args.insert(args.begin(), VELMOR_RUN_PATH);
  return RunProcess(args);
}

// A report's rows without its header: the comment line that says what it was made of, and the
// columns' names.
std::string Rows(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(text.starts_with("# MaskedMix ")) << text.substr(0, text.find('\n'));
  const std::size_t columns = text.find('\n') + 1;
  return text.substr(text.find('\n', columns) + 1);
}

TEST(SegmentTest, SegmentsEndToEndAreTheWholeRun) {
  TempDir dir;
  const std::string script = dir.File("mix.avs");
  WriteText(script, kScript);
  ProcessResult whole =
      RunVelmorRun({"-o", dir.File("whole.raw"), "--stats", dir.File("whole.csv"), script});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::vector<unsigned char> frames = ReadBytes(dir.File("whole.raw"));
  ASSERT_EQ(frames.size(), std::size_t{23} * 96 * 64 * 2);
  const std::string rows = Rows(dir.File("whole.csv"));

  for (const int count : {1, 2, 5, 23}) {
    for (const char* threads : {"--threads=1", "--threads=4"}) {
      SCOPED_TRACE(::testing::Message() << count << " segments, " << threads);
      std::vector<unsigned char> joined;
      std::string joinedRows;
      for (int index = 1; index <= count; ++index) {
        const std::string segment = std::to_string(index) + "/" + std::to_string(count);
        const ProcessResult result =
            RunVelmorRun({threads, "--segment", segment, "-o", dir.File("part.raw"), "--stats",
                          dir.File("part.csv"), script});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::vector<unsigned char> part = ReadBytes(dir.File("part.raw"));
        EXPECT_FALSE(part.empty());
        joined.insert(joined.end(), part.begin(), part.end());
        joinedRows += Rows(dir.File("part.csv"));
      }
      EXPECT_TRUE(joined == frames);
      EXPECT_EQ(joinedRows, rows);
    }
  }
}

TEST(SegmentTest, MoreSegmentsThanFramesIsAnError) {
  TempDir dir;
  const ProcessResult result = RunVelmorRun(
      {"--segment", "2/24", "-o", dir.File("part.raw"), "-e", "SceneSource(frames=23)"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(Lines(result.err),
            std::vector<std::string>{
                "velmor-run: --segment 2/24: the result has 23 frames, fewer than 24 segments"});
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmor::testing
