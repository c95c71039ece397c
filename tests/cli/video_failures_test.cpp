// SPDX-License-Identifier: MIT
// velmor-run's video outputs that cannot be written: each a one-line reason, given before any
// frame is rendered (a clip whose every frame fails would otherwise report that instead), and
// nothing left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Runs velmor-run as a child process on outputs it must refuse and checks the exit code, the
// single line on stderr and the folder listing. Scripts wrapped in FailFrom(..., 0) would report a
// different error if a frame were rendered, so the expected message also proves that the refusal
// comes first. A last run at the limit itself, 1/65536 fps, must succeed, which pins the boundary
// from both sides.
TEST(VideoFailureTest, IsOneReasonBeforeAnyFrame) {
  TempDir dir;
  const std::string clip = dir.File("clip.yuy2");
  // Two YUY2 frames at two bytes a pixel: 64 * 48 * 2 = 6144 bytes each, 12288 in all.
  WriteBytes(clip, std::vector<unsigned char>(64 * 48 * 2 * 2, 0x80));
  // Rendering any frame of these fails with "FailFrom: frame 0 fails".
  const std::string probe = "LoadPlugin(\"" VELMOR_PROBE_PLUGIN_PATH "\")\n";
  // The rate is pasted in as RawSource's last two arguments, so "1, 65537" means 1/65537 fps.
  const auto failing = [&](const std::string& rate) {
    return probe + "FailFrom(RawSource(\"" + clip + "\", 64, 48, \"YUY2\", " + rate + "), 0)";
  };
  // The variables source and mask give --preview its panels, so the missing folder is the only
  // thing left to refuse.
  const std::string failingParts =
      probe + "source = FailFrom(SceneSource(64, 48), 0)\nmask = source.Velmor()\nmask";
  const std::string full = dir.File("full.png");
  // Opening /dev/full works but writing to it fails with "No space left on device"; the link gives
  // it a .png name inside the test's folder.
  std::filesystem::create_symlink("/dev/full", full);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  // 65537 is one past the longest frame accepted, and 16386 the next even width after 16384, since
  // YUY2 needs even widths. The name o.MP4 checks that the extension's case does not matter.
  const Case cases[] = {
      {"an MP4 frame rate too low",
       {"-e", failing("1, 2147483647"), "-o", dir.File("o.mp4")},
       "cannot write '" + dir.File("o.mp4") +
           "': an MP4 file cannot hold a frame rate of 1/2147483647 fps, its frames last too "
           "long (.mkv can)"},
      {"the lowest MP4 rate past the limit",
       {"-e", failing("1, 65537"), "-o", dir.File("o.MP4")},
       "cannot write '" + dir.File("o.MP4") +
           "': an MP4 file cannot hold a frame rate of 1/65537 fps, its frames last too long "
           "(.mkv can)"},
      {"an MP4 too wide for H.264",
       {"-e", probe + "FailFrom(SceneSource(16386, 16, \"YUY2\", 3), 0)", "-o",
        dir.File("wide.mp4")},
       "cannot write '" + dir.File("wide.mp4") +
           "': an MP4 file's H.264 video is at most 16384 pixels wide and high, not 16386x16 "
           "(.mkv can)"},
      {"a PNG on a full device",
       {"-e", "SceneSource(64, 48)", "-o", full},
       "cannot write '" + full + "': No space left on device"},
      {"a preview into a missing folder",
       {"--preview", "0", "-e", failingParts, "-o", dir.File("missing/sheet.png")},
       "cannot create a temporary file for '" + dir.File("missing/sheet.png") +
           "': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), VELMOR_RUN_PATH);
    const ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{"velmor-run: " + c.message});
    // Only the two files made above may remain: no partial output and no temporary file.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"clip.yuy2", "full.png"}));
  }
  // The highest MP4 limit still written.
  const ProcessResult slow =
      RunProcess({VELMOR_RUN_PATH, "-e", "RawSource(\"" + clip + "\", 64, 48, \"YUY2\", 1, 65536)",
                  "-o", dir.File("slow.mp4")});
  EXPECT_EQ(slow.exitCode, 0) << slow.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("slow.mp4")));
}

}  // namespace
}  // namespace velmor::testing
