// SPDX-License-Identifier: MIT
// Every output of a run is checked before the first frame and put in place only once all are
// written: a report that cannot be written keeps the old frames, two outputs on one file are a
// usage error, and a read-only target is refused as cp refuses it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// A script whose result is a mask, so --stats has one to count.
const std::string kMask = "Velmor(SceneSource(16, 8, \"YUY2\", 3))";

std::string Text(const std::vector<unsigned char>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Root writes a read-only file, so as root the runner is run as nobody (setpriv), which needs to
// reach dir (made writable for it). False when it cannot.
bool RunAsNobodyIn(const TempDir& dir, std::vector<std::string>& args) {
  if (geteuid() != 0) return true;
  if (access("/usr/bin/setpriv", X_OK) != 0) return false;
  for (fs::path at = dir.Path().parent_path(); !at.empty() && at != at.root_path();
       at = at.parent_path()) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
  }
  if (chmod(dir.Path().c_str(), 0777) != 0) return false;
  args.insert(args.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return true;
}

TEST(RunnerOutputChecksTest, AReportThatCannotBeWrittenKeepsTheOldFrames) {
  struct Case {
    const char* name;
    std::string stats;  // relative to the test's folder
    const char* error;  // the message's start, after "velmor-run: "
  };
  const Case cases[] = {
      {"missing folder", "no/such/m.csv", "cannot create a temporary file for"},
      {"a folder", "folder.csv", "cannot open"},
      {"a full device", "full.csv", "cannot write"},
      {"a read-only file", "ro.csv", "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.File("folder.csv"));
    fs::create_symlink("/dev/full", dir.File("full.csv"));
    WriteText(dir.File("ro.csv"), "report");
    ASSERT_EQ(chmod(dir.File("ro.csv").c_str(), 0444), 0);
    const std::string keep = dir.File("keep.raw");
    WriteText(keep, "old");
    const std::vector<std::string> before = dir.List();
    std::vector<std::string> args{
        VELMOR_RUN_PATH, "--stats", dir.File(c.stats), "-o", keep, "-e", kMask};
    if (std::string(c.name) == "a read-only file" && !RunAsNobodyIn(dir, args)) {
      std::printf("SKIPPED: read-only case: root cannot run the runner as nobody here\n");
      continue;
    }
    const ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with(std::string("velmor-run: ") + c.error + " '" +
                                     dir.File(c.stats) + "': "))
        << lines[0];
    EXPECT_EQ(Text(ReadBytes(keep)), "old");
    EXPECT_EQ(dir.List(), before) << "a temporary file was left";
  }
}

TEST(RunnerOutputChecksTest, TwoOutputsOnOneFileAreAUsageError) {
  TempDir dir;
  const std::string png = dir.File("out.png");
  const std::string csv = dir.File("out.csv");
  WriteText(csv, "old");
  fs::create_hard_link(csv, dir.File("linked.csv"));
  const std::string dotted = (dir.Path() / "." / "out.png").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {png, dotted}, {csv, csv}, {csv, dir.File("linked.csv")}};
  for (const auto& [output, stats] : cases) {
    SCOPED_TRACE(output + " and " + stats);
    const ProcessResult result = RunProcess(
        {VELMOR_RUN_PATH, "-o", output, "--stats", stats, "--frames", "0:1", "-e", kMask});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("-o and --stats both name"), std::string::npos) << result.err;
    EXPECT_EQ(Text(ReadBytes(csv)), "old");
    EXPECT_FALSE(fs::exists(png));
  }
  const std::string script = dir.File("run.avs");
  WriteText(script, kMask + "\n");
  const ProcessResult onScript = RunProcess({VELMOR_RUN_PATH, "-o", script, script});
  EXPECT_EQ(onScript.exitCode, 2) << onScript.err;
  EXPECT_EQ(Text(ReadBytes(script)), kMask + "\n");
}

TEST(RunnerOutputChecksTest, AReadOnlyTargetIsRefusedBeforeRendering) {
  TempDir dir;
  const std::string target = dir.File("ro.raw");
  WriteText(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  std::vector<std::string> args{VELMOR_RUN_PATH, "-o", target, "-e", kMask};
  if (!RunAsNobodyIn(dir, args))
    GTEST_SKIP() << "SKIPPED: root cannot run the runner as nobody here";
  const ProcessResult result = RunProcess(args);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(Lines(result.err), std::vector<std::string>{"velmor-run: cannot write '" + target +
                                                        "': Permission denied"});
  EXPECT_EQ(Text(ReadBytes(target)), "old");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"ro.raw"});
}

}  // namespace
}  // namespace velmor::testing
