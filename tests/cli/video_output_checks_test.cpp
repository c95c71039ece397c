// SPDX-License-Identifier: MIT
// Video outputs as a user expects them: an output that names a video file the script reads is
// refused before rendering (renamed over it at the end, it would lose the input), and YUV video
// says what its colours are, primaries and transfer too; a frame rate reads back exactly from the
// file written, or is refused before rendering with the container's limit named.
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

// YUV video says what its colours are: the footage's matrix, primaries and transfer where its
// sources say them (a BT.709 clip stays BT.709; YUV converted from RGB32 has BT.601's matrix),
// BT.601's where they say nothing (the host's own scenes), and the studio range.
TEST(VideoOutputChecksTest, YuvVideoCarriesTheFootagesColours) {
  TempDir dir;
  const std::string hd = dir.File("hd.mp4");
  ASSERT_TRUE(
      RunFfmpeg("-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 3 -c:v libx264 "
                "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 "
                "-colorspace bt709 " +
                hd));
  const std::string scene = "SceneSource(32, 16, \"YUY2\", 2)";
  const std::string rgbScene = "SceneSource(32, 16, \"RGB32\", 2)";
  const std::string hdMix = "a = VideoSource(\"" + hd + "\")\nMaskedMix(a, a, Velmor(a))";
  const std::string hdRgb = "VideoSource(\"" + hd + "\", \"RGB32\")";
  const char* const bt601 = "tv,smpte170m,smpte170m,smpte170m";
  const struct {
    const char* name;
    std::string script;
    const char* tags;  // ffprobe's color_range,color_space,color_primaries,color_transfer
  } cases[] = {{"yuv.mp4", scene, bt601},
               {"rgb.mp4", rgbScene, bt601},
               {"yuv.mkv", scene, bt601},
               {"rgb.mkv", rgbScene, "pc,gbr,unknown,unknown"},
               {"hd.mp4", hdMix, "tv,bt709,bt709,bt709"},
               {"hd.mkv", hdMix, "tv,bt709,bt709,bt709"},
               {"hd-rgb.mp4", hdRgb, "tv,smpte170m,bt709,bt709"},
               {"hd-rgb.mkv", hdRgb, "pc,gbr,bt709,bt709"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string("out-") + c.name);
    const ProcessResult result = RunProcess({VELMOR_RUN_PATH, "-o", path, "-e", c.script});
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

TEST(VideoOutputChecksTest, AFrameRateReadsBackExactlyOrIsRefusedBeforeRendering) {
  TempDir dir;
  const std::string clip = dir.File("clip.yuy2");
  WriteBytes(clip, std::vector<unsigned char>(16 * 8 * 2 * 3, 0x80));
  const std::string matroska = "at most 1000 fps, a rate whose terms are at most 30000";
  const std::string avi = "at most 1000 fps";
  const struct {
    const char* name;
    const char* rate;     // RawSource's fps_numerator, fps_denominator
    std::string refused;  // after "cannot write 'name': ", or "" for a rate that reads back
  } cases[] = {
      {"ntsc.mkv", "30000, 1001", ""},
      {"slow.mkv", "1, 60", ""},
      {"ntsc.avi", "120000, 1001", ""},
      {"day.avi", "1, 86400", ""},
      {"fast.mkv", "5000, 1",
       "a Matroska file cannot hold a frame rate of 5000/1 fps: " + matroska +
           " (.y4m holds any rate)"},
      {"fine.mkv", "120000, 1001",
       "a Matroska file cannot hold a frame rate of 120000/1001 fps exactly: it reads back as "
       "29011/242 (" +
           matroska + "; .y4m holds any rate)"},
      {"day.mkv", "1, 86400",
       "a Matroska file cannot hold a frame rate of 1/86400 fps exactly: it reads back as 1/60000 "
       "(" +
           matroska + "; .y4m holds any rate)"},
      {"fast.avi", "5000, 1",
       "an AVI file cannot hold a frame rate of 5000/1 fps: " + avi + " (.y4m holds any rate)"},
      {"over.avi", "1001, 1",
       "an AVI file cannot hold a frame rate of 1001/1 fps: " + avi + " (.y4m holds any rate)"},
  };
  // Rendering any frame fails: a refusal shows before the first frame.
  const std::string probe = "LoadPlugin(\"" VELMOR_PROBE_PLUGIN_PATH "\")\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    const std::string source = "RawSource(\"" + clip + "\", 16, 8, \"YUY2\", " + c.rate + ")";
    if (!c.refused.empty()) {
      const ProcessResult result =
          RunProcess({VELMOR_RUN_PATH, "-o", path, "-e", probe + "FailFrom(" + source + ", 0)"});
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(Lines(result.err),
                std::vector<std::string>{"velmor-run: cannot write '" + path + "': " + c.refused});
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    const ProcessResult written = RunProcess({VELMOR_RUN_PATH, "-o", path, "-e", source});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    const ProcessResult info =
        RunProcess({VELMOR_RUN_PATH, "--info", "-e", "VideoSource(\"" + path + "\")"});
    std::string rate;  // "30000, 1001" as --info gives it: "30000/1001"
    for (const char* at = c.rate; *at; ++at) {
      if (*at != ' ') rate += *at == ',' ? '/' : *at;
    }
    EXPECT_NE(info.out.find("fps: " + rate + "\n"), std::string::npos) << info.out << info.err;
  }
}

}  // namespace
}  // namespace velmor::testing
