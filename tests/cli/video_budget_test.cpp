// SPDX-License-Identifier: MIT
// A budget that holds the same way every time: over a table of budgets around the smallest that
// fits a video job, each run twice gives the same verdict; a run that fails does so before its
// first frame reaches the output, and a run that fits writes the frames an unbudgeted run writes.
// A video file's encoder keeps its own settings where the budget has room for them, takes fewer
// threads and less look-ahead where it has not, and fails the run before its first frame where
// even its smallest setting does not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/cores.h"
#include "host/output/encoder_settings.h"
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

// The number after key (" threads=") in libx264's settings, which it writes into the stream;
// -1 when absent.
int X264Setting(const std::string& path, const std::string& key) {
  const std::vector<unsigned char> bytes = ReadBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::stoi(text.substr(at + key.size(), 8));
}

TEST(VideoBudget, EncoderShrinksWhereItsOwnSettingsDoNotFitOrFailsBeforeTheFirstFrame) {
  TempDir dir;
  const std::string clip =
      MakeTestClip(dir.File("in.mp4"), "640x360", "25", 12, "-c:v libx264 -g 6 -bf 2");
  const std::string script = "VideoSource(\"" + clip + "\")";
  const auto run = [&](const std::string& out, const std::vector<std::string>& memory) {
    std::vector<std::string> args = {VELMOR_RUN_PATH, "--threads", "1"};
    args.insert(args.end(), memory.begin(), memory.end());
    args.insert(args.end(), {"-e", script, "-o", out});
    return RunProcess(args);
  };
  // With room, libx264's own threads and the preset's look-ahead: the bytes of a run at the
  // default budget.
  const std::string roomy = dir.File("roomy.mp4");
  const ProcessResult roomyRun = run(roomy, {"--memory", "1024"});
  ASSERT_EQ(roomyRun.exitCode, 0);
  EXPECT_EQ(roomyRun.err, "");
  const std::string unset = dir.File("default.mp4");
  ASSERT_EQ(run(unset, {}).exitCode, 0);
  EXPECT_TRUE(ReadBytes(roomy) == ReadBytes(unset));
  const int threads = output::X264AutoThreads(360, host::UsableCores());
  EXPECT_EQ(X264Setting(roomy, " threads="), threads);
  EXPECT_EQ(X264Setting(roomy, "rc_lookahead="), 40);

  int previous = -1;  // threads x 1000 + look-ahead of the run below
  bool failed = false, shrunk = false;
  for (const int megabytes : {24, 48, 64, 96}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    const std::string out = dir.File(std::to_string(megabytes) + ".mp4");
    const ProcessResult result = run(out, {"--memory", std::to_string(megabytes)});
    if (result.exitCode != 0) {
      EXPECT_EQ(previous, -1) << "a larger budget failed where a smaller one fitted";
      EXPECT_FALSE(std::filesystem::exists(out));
      EXPECT_NE(result.err.find(" fit in the memory budget of " + std::to_string(megabytes) +
                                " MB, which holds "),
                std::string::npos)
          << result.err;
      failed = failed || result.err.find("the encoder of '") != std::string::npos;
      continue;
    }
    const int used = X264Setting(out, " threads=");
    const int ahead = X264Setting(out, "rc_lookahead=");
    const int rank = used * 1000 + ahead;
    // Fewer threads or less look-ahead than libx264's own: one line says which, and why.
    if (rank < threads * 1000 + 40) {
      const std::string says = "velmor-run: '" + out + "' is encoded with " + std::to_string(used) +
                               " of libx264's " + std::to_string(threads) + " frame threads and " +
                               std::to_string(ahead) +
                               " of its 40 frames of look-ahead, which fit in the memory budget "
                               "of " +
                               std::to_string(megabytes) + " MB beside the script's frames";
      EXPECT_EQ(result.err.rfind(says, 0), 0u) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find("MB; --memory MB or VELMOR_MEMORY raises it)"), std::string::npos)
          << result.err;
    } else {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_GE(rank, previous);
    EXPECT_LE(rank, threads * 1000 + 40);
    shrunk = shrunk || rank < threads * 1000 + 40;
    previous = rank;
  }
  EXPECT_TRUE(failed) << "no budget of the table was too small for the encoder";
  EXPECT_TRUE(shrunk) << "no budget of the table shrank the encoder's settings";

  // FFV1's memory has no setting to shrink: it fits, or the run fails before writing anything.
  const std::string small = dir.File("small.mkv");
  const ProcessResult refused = run(small, {"--memory", "40"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the encoder of '" + small + "' (ffv1), which keeps "),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(small));
  EXPECT_EQ(run(small, {"--memory", "128"}).exitCode, 0);
}

}  // namespace
}  // namespace velmor::testing
