// SPDX-License-Identifier: MIT
// Where velmor-run's frames go when the target is not a plain file name: a path that names a
// descriptor, a dangling link, a name near the file system's limit, a file with its own owner
// and mode. Nothing the user had is lost, and what cannot work fails before rendering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// 32 bytes of frames, and a script whose every frame fails, so that an error given before
// rendering shows as itself and not as the frame's.
const std::string kScene = "SceneSource(8, 2, frames=1)";
const std::string kFailing =
    "LoadPlugin(\"" VELMOR_PROBE_PLUGIN_PATH "\")\nFailFrom(SceneSource(8, 2, frames=1), 0)";

std::string Text(const std::vector<unsigned char>& bytes) {
  return {bytes.begin(), bytes.end()};
}

class RunnerOutputsTest : public ::testing::Test {
 protected:
  static ProcessResult Run(const std::string& target, const std::string& script = kScene,
                           const ProcessSetup& setup = {}) {
    return RunProcess({VELMOR_RUN_PATH, "-o", target, "-e", script}, setup);
  }

  void SetUp() override {
    const ProcessResult scene = RunProcess({VELMOR_RUN_PATH, "-o", "-", "-e", kScene});
    ASSERT_EQ(scene.exitCode, 0) << scene.err;
    frames = scene.out;
    ASSERT_EQ(frames.size(), 32u);
  }

  TempDir dir;
  std::string frames;
};

// `velmor-run -o /dev/stdout >> log`: the shell's log gets the frames after what it held.
TEST_F(RunnerOutputsTest, APathNamingADescriptorIsWrittenThroughIt) {
  const std::string log = dir.File("log");
  const std::string link = dir.File("to-stdout");
  fs::create_symlink("/dev/stdout", link);
  for (const std::string& target : {std::string("/dev/stdout"), std::string("/dev/fd/1"),
                                    std::string("/proc/self/fd/1"), link}) {
    SCOPED_TRACE(target);
    WriteText(log, "keep\n");
    ProcessSetup setup;
    setup.stdoutPath = log;
    const ProcessResult result = Run(target, kScene, setup);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Text(ReadBytes(log)), "keep\n" + frames);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"log", "to-stdout"}));
  }
  const ProcessResult closed = Run("/dev/fd/9", kFailing);
  EXPECT_EQ(closed.exitCode, 1);
  EXPECT_EQ(Lines(closed.err),
            std::vector<std::string>{"velmor-run: cannot write '/dev/fd/9': Bad file descriptor"});
}

TEST_F(RunnerOutputsTest, ADanglingLinkIsWrittenThroughAndStays) {
  const std::string link = dir.File("link.raw");
  fs::create_symlink("made.raw", link);
  const ProcessResult result = Run(link);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(ReadBytes(dir.File("made.raw"))), frames);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.raw", "made.raw"}));

  // Through two links, into a folder that is not there: an error, and the links stay as they were.
  fs::create_symlink("inner.raw", dir.File("outer.raw"));
  fs::create_symlink(dir.File("missing/x.raw"), dir.File("inner.raw"));
  const ProcessResult failed = Run(dir.File("outer.raw"), kFailing);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(Lines(failed.err),
            std::vector<std::string>{"velmor-run: cannot create a temporary file for '" +
                                     dir.File("outer.raw") + "': No such file or directory"});
  EXPECT_EQ(fs::read_symlink(dir.File("inner.raw")), dir.File("missing/x.raw"));
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"inner.raw", "link.raw", "made.raw", "outer.raw"}));
}

// The temporary file's name is longer than the target's; a name the file system takes works, and
// one it does not take fails at once.
TEST_F(RunnerOutputsTest, NamesNearTheLengthLimitAreCheckedBeforeRendering) {
  const long nameMax = pathconf(dir.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 20);
  const std::string longest =
      dir.File(std::string(static_cast<std::size_t>(nameMax) - 4, 'n') + ".raw");
  const ProcessResult result = Run(longest);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(Text(ReadBytes(longest)), frames);

  const std::string tooLong =
      dir.File(std::string(static_cast<std::size_t>(nameMax), 'x') + ".raw");
  const ProcessResult failed = Run(tooLong, kFailing);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(Lines(failed.err), std::vector<std::string>{"velmor-run: cannot write '" + tooLong +
                                                        "': File name too long"});
  EXPECT_EQ(dir.List().size(), 1u);
}

// A rename makes a new file: it gets the old one's mode and, where the process may set it, its
// owner. (Hard links to the old file keep the old contents; docs/runner.md says so.)
TEST_F(RunnerOutputsTest, AReplacedFileKeepsItsModeAndOwner) {
  const std::string output = dir.File("out.raw");
  WriteText(output, "old");
  ASSERT_EQ(chmod(output.c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  // Only root may give a file away; others keep at least the mode.
  const uid_t owner = root ? 65534 : geteuid();
  const gid_t group = root ? 65534 : getegid();
  ASSERT_EQ(chown(output.c_str(), owner, group), 0);
  const ProcessResult result = Run(output);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(Text(ReadBytes(output)), frames);
  struct stat info {};
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
  if (!root) std::printf("SKIPPED: owner case: needs root to give the file to another user\n");
}

}  // namespace
}  // namespace velmor::testing
