// SPDX-License-Identifier: MIT
// Video outputs as a user expects them: an output that names a video file the script reads is
// refused before rendering (renamed over it at the end, it would lose the input), and YUV video
// says what its colours are, primaries and transfer too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// The host's YUV is BT.601 (what it converts RGB32 to): matrix, range, primaries and transfer.
TEST(VideoOutputChecksTest, YuvVideoCarriesBt601PrimariesAndTransfer) {
  TempDir dir;
  const char* const bt601 = "tv,smpte170m,smpte170m,smpte170m";
  const struct {
    const char* name;
    const char* pixelType;
    const char* tags;  // ffprobe's color_range,color_space,color_primaries,color_transfer
  } cases[] = {{"yuv.mp4", "YUY2", bt601},
               {"rgb.mp4", "RGB32", bt601},
               {"yuv.mkv", "YUY2", bt601},
               {"rgb.mkv", "RGB32", "pc,gbr,unknown,unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    const ProcessResult result =
        RunProcess({VELMOR_RUN_PATH, "-o", path, "-e",
                    std::string("SceneSource(32, 16, \"") + c.pixelType + "\", 2)"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string tags = path + ".tags";
    const std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=color_range,color_space,color_primaries,color_transfer -of csv=p=0 " +
        path + " > " + tags;
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Lines(ReadAll(tags)), std::vector<std::string>{c.tags});
  }
}

}  // namespace
}  // namespace velmor::testing
