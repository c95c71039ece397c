// SPDX-License-Identifier: MIT
// A budget that holds the same way every time: over a table of budgets around the smallest that
// fits a video job, each run twice gives the same verdict; a run that fails does so before its
// first frame reaches the output, and a run that fits writes the frames an unbudgeted run writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

TEST(VideoBudget, EachBudgetFitsOrFailsBeforeTheFirstFrameTheSameWayEveryTime) {
  TempDir dir;
  const std::string clip =
      MakeTestClip(dir.File("in.mp4"), "640x360", "25", 12, "-c:v libx264 -g 6 -bf 2");
  const std::string script = "a = VideoSource(\"" + clip +
                             "\")\nMaskedMix(a, a.Velmor(mode=2, denoise=false), a.Velmor())";
  const auto run = [&](const std::vector<std::string>& memory) {
    std::vector<std::string> args = {VELMOR_RUN_PATH, "--threads", "1", "-c", "y4m"};
    args.insert(args.end(), memory.begin(), memory.end());
    args.insert(args.end(), {"-e", script, "-o", "-"});
    return RunProcess(args);
  };
  const ProcessResult unbudgeted = run({});
  ASSERT_EQ(unbudgeted.exitCode, 0) << unbudgeted.err;
  bool fitted = false, failed = false;
  for (int megabytes = 16; megabytes <= 40; megabytes += 3) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    const ProcessResult first = run({"--memory", std::to_string(megabytes)});
    const ProcessResult again = run({"--memory", std::to_string(megabytes)});
    EXPECT_EQ(first.exitCode, again.exitCode) << first.err << again.err;
    if (first.exitCode == 0) {
      fitted = true;
      EXPECT_TRUE(first.out == unbudgeted.out);
    } else {
      // A larger budget never fails where a smaller one fitted.
      EXPECT_FALSE(fitted) << first.err;
      failed = true;
      EXPECT_TRUE(first.out.empty()) << "a failed run wrote " << first.out.size() << " bytes";
      EXPECT_NE(first.err.find(" fit in the memory budget of " + std::to_string(megabytes) +
                               " MB, which holds "),
                std::string::npos)
          << first.err;
    }
  }
  // The table spans the smallest budget that fits.
  EXPECT_TRUE(fitted);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace velmor::testing
