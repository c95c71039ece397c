// SPDX-License-Identifier: MIT
// Outputs keep how the footage is shown and are encoded as the user asks: a phone clip's display
// rotation and an interlaced clip's field order reach the files that hold them, and the others
// say in one line what they lost; --codec, --crf and --bitrate reach the encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// ffprobe's values of entries for path's video stream, one line each.
std::vector<std::string> Probe(const std::string& path, const std::string& entries) {
  const std::string out = path + ".probe";
  const std::string command = "ffprobe -v error -select_streams v:0 -show_entries " + entries +
                              " -of csv=p=0 " + path + " > " + out;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return Lines(ReadAll(out));
}

// The display matrix's turn in [0, 360), as ffprobe reads it; -1 without one.
int Rotation(const std::string& path) {
  const std::vector<std::string> lines = Probe(path, "stream_side_data=rotation");
  if (lines.empty() || lines[0].empty()) return -1;
  return ((std::atoi(lines[0].c_str()) % 360) + 360) % 360;
}

std::string RunRunner(const std::vector<std::string>& args, int expectedExit = 0) {
  std::vector<std::string> command = {VELMOR_RUN_PATH};
  command.insert(command.end(), args.begin(), args.end());
  const ProcessResult result = RunProcess(command);
  EXPECT_EQ(result.exitCode, expectedExit) << result.err;
  return result.err;
}

TEST(VideoCarryTest, APhoneClipsRotationIsKeptOrSaidToBeLost) {
  TempDir dir;
  const std::string plain = MakeTestClip(dir.File("plain.mp4"), "64x32", "25", 3, "-c:v libx264");
  for (const int tag : {90, 180, 270}) {
    SCOPED_TRACE(tag);
    // A phone writes its turn as the track's matrix, as this copy does.
    const std::string phone = dir.File("phone" + std::to_string(tag) + ".mp4");
    ASSERT_TRUE(RunFfmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=" + std::to_string(tag) +
                          " " + phone));
    const int turn = Rotation(phone);
    ASSERT_GT(turn, 0);
    const std::string script = "VideoSource(\"" + phone + "\")";
    const std::string mp4 = dir.File("out.mp4");
    EXPECT_EQ(RunRunner({"-o", mp4, "-e", script}), "");
    EXPECT_EQ(Rotation(mp4), turn);
    // The pixels are the source's, as they lie (the side data follows the size).
    EXPECT_EQ(Probe(mp4, "stream=width,height").at(0).substr(0, 6), "64,32,");
  }
  // The others cannot hold a turn and say so, once.
  const std::string phone = dir.File("phone90.mp4");
  for (const char* name : {"out.mkv", "out.avi", "out.y4m", "out.yuy2", "out.png"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(name);
    const std::string err = RunRunner({"-o", out, "-e", "VideoSource(\"" + phone + "\")"});
    EXPECT_EQ(Lines(err), std::vector<std::string>{
                              "velmor-run: '" + out +
                              "' is not shown with a quarter turn counterclockwise as the source "
                              "is: this output cannot hold the rotation, so the rotation was not "
                              "kept (.mp4 keeps it; --autorotate turns the pixels)"});
  }
  // A clip without a turn writes none.
  const std::string mp4 = dir.File("plain-out.mp4");
  EXPECT_EQ(RunRunner({"-o", mp4, "-e", "VideoSource(\"" + plain + "\")"}), "");
  EXPECT_EQ(Rotation(mp4), -1);
}

// --autorotate turns the pixels instead: the luma is that of ffmpeg's own upright decode, the
// size is turned, and the output claims no turn of its own.
TEST(VideoCarryTest, AutorotateTurnsThePixelsAsFfmpegShowsThem) {
  TempDir dir;
  const std::string plain = MakeTestClip(dir.File("plain.mp4"), "64x32", "25", 2, "-c:v libx264");
  for (const int tag : {90, 180, 270}) {
    SCOPED_TRACE(tag);
    const std::string phone = dir.File("phone.mp4");
    ASSERT_TRUE(RunFfmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=" + std::to_string(tag) +
                          " " + phone));
    const std::string out = dir.File("upright.yuy2");
    EXPECT_EQ(RunRunner({"--autorotate", "-o", out, "-e", "VideoSource(\"" + phone + "\")"}), "");
    const std::string ours = ReadAll(out);
    ASSERT_TRUE(RunFfmpeg("-i " + phone + " -f rawvideo -pix_fmt yuyv422 " + dir.File("ff.yuy2")));
    const std::string theirs = ReadAll(dir.File("ff.yuy2"));
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(ours.size(), std::size_t{64} * 32 * 2 * 2);
    std::size_t lumaDiffers = 0;
    for (std::size_t i = 0; i < ours.size(); i += 2) lumaDiffers += ours[i] != theirs[i];
    EXPECT_EQ(lumaDiffers, 0u);
    const std::string mp4 = dir.File("upright.mp4");
    EXPECT_EQ(RunRunner({"--autorotate", "-o", mp4, "-e", "VideoSource(\"" + phone + "\")"}), "");
    EXPECT_EQ(Rotation(mp4), -1);
    EXPECT_EQ(Probe(mp4, "stream=width,height"),
              std::vector<std::string>{tag == 180 ? "64,32" : "32,64"});
  }
}

TEST(VideoCarryTest, AnInterlacedClipComesOutInterlaced) {
  TempDir dir;
  for (const char* order : {"tt", "bb"}) {
    SCOPED_TRACE(order);
    const std::string source = MakeTestClip(dir.File(std::string(order) + ".mkv"), "64x32", "25", 3,
                                            std::string("-c:v ffv1 -field_order ") + order);
    const std::string script = "a = VideoSource(\"" + source + "\")\nMaskedMix(a, a, Velmor(a))";
    for (const char* name : {"out.mkv", "out.mp4", "out.y4m", "x264.mkv"}) {
      SCOPED_TRACE(name);
      const std::string out = dir.File(name);
      std::vector<std::string> args = {"-o", out, "-e", script};
      if (std::string(name) == "x264.mkv") args.insert(args.end(), {"--codec", "libx264"});
      EXPECT_EQ(RunRunner(args), "");
      EXPECT_EQ(Probe(out, "stream=field_order"), std::vector<std::string>{order});
    }
    // The host's own YUV4MPEG writer says it in its header too.
    EXPECT_EQ(RunRunner({"-c", "y4m", "-o", dir.File("host.raw"), "-e", script}), "");
    const std::string header = ReadAll(dir.File("host.raw")).substr(0, 40);
    EXPECT_NE(header.find(std::string(" I") + order[0] + " "), std::string::npos) << header;
    // An AVI file cannot hold it, nor can MPEG-4 Visual in an MP4 file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", dir.File("out.avi")},
          std::vector<std::string>{"-o", dir.File("mpeg4.mp4"), "--codec", "mpeg4"}}) {
      std::vector<std::string> all = args;
      all.insert(all.end(), {"-e", script});
      const std::vector<std::string> lines = Lines(RunRunner(all));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("is not tagged interlaced (") +
                              (order[0] == 't' ? "top" : "bottom") + " field first)"),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find("the field order was not kept"), std::string::npos);
    }
  }
  // Progressive footage stays progressive.
  const std::string progressive = MakeTestClip(dir.File("p.mkv"), "64x32", "25", 3, "-c:v ffv1");
  const std::string out = dir.File("p-out.mkv");
  EXPECT_EQ(RunRunner({"-o", out, "-e", "VideoSource(\"" + progressive + "\")"}), "");
  EXPECT_NE(Probe(out, "stream=field_order"), (std::vector<std::string>{"tt"}));
}

// Each codec the options name is the one in the file; a CRF and a bitrate reach the encoder.
TEST(VideoCarryTest, TheEncoderIsTheOneAskedFor) {
  TempDir dir;
  const std::string scene = "SceneSource(320, 240, \"YUY2\", 25)";
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* codec;
  } cases[] = {{"default.mp4", {}, "h264"},
               {"default.mkv", {}, "ffv1"},
               {"x265.mp4", {"--codec", "libx265", "--preset", "ultrafast"}, "hevc"},
               {"vp9.mkv", {"-c:v", "libvpx-vp9", "--crf", "40"}, "vp9"},
               {"mpeg4.avi", {"--codec", "mpeg4"}, "mpeg4"},
               {"ut.mkv", {"--codec", "utvideo"}, "utvideo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    std::vector<std::string> args = {"-o", out, "-e", scene};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(RunRunner(args), "");
    EXPECT_EQ(Probe(out, "stream=codec_name"), std::vector<std::string>{c.codec});
  }
  // A higher CRF is a smaller file.
  const auto size = [&](const std::string& name) { return ReadAll(dir.File(name)).size(); };
  for (const char* crf : {"10", "40"}) {
    EXPECT_EQ(
        RunRunner({"-o", dir.File(std::string("crf") + crf + ".mp4"), "--crf", crf, "-e", scene}),
        "");
  }
  EXPECT_LT(size("crf40.mp4") * 3, size("crf10.mp4"));
  // A bitrate is kept within a generous factor: 25 frames at 25 fps last one second.
  const std::string rated = dir.File("rate.mp4");
  EXPECT_EQ(RunRunner({"-o", rated, "--bitrate", "200k", "-e", scene}), "");
  const double bits = static_cast<double>(size("rate.mp4")) * 8;
  EXPECT_GT(bits, 200e3 / 3);
  EXPECT_LT(bits, 200e3 * 3);
}

}  // namespace
}  // namespace velmor::testing
