// SPDX-License-Identifier: MIT
// The pipe a user builds with ffmpeg: ffmpeg's YUV4MPEG into velmor-run, velmor-run's into
// ffmpeg. The host's own reader gives VideoSource's frames of the same stream, converted the same
// way where the layout is not 4:2:2, and its own writer gives the bytes of FFmpeg's .y4m writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Runs velmor-run and ffmpeg as separate processes and compares the bytes they produce. The first
// test sets two ways of writing a YUV4MPEG stream against each other, the second two ways of
// reading one, and the third joins both ends in a shell pipeline. In each, the reference run must
// exit with 0 before its bytes are used. Text turns a file's bytes into a string, the form in
// which a process's output is held.
std::string Text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(VideoY4mPipeTest, TheHostsWriterGivesFfmpegsBytes) {
  TempDir dir;
  // YUV4MPEG carries YUV, so the RGB32 script also compares the colour conversion done on each of
  // the two paths.
  for (const char* script :
       {"SceneSource(64, 48, \"YUY2\", 3)", "SceneSource(64, 48, \"RGB32\", 3)"}) {
    SCOPED_TRACE(script);
    const ProcessResult file =
        RunProcess({VELMOR_RUN_PATH, "-e", script, "-o", dir.File("ffmpeg.y4m")});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    const ProcessResult piped = RunProcess({VELMOR_RUN_PATH, "-e", script, "-c", "y4m", "-o", "-"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(piped.out == Text(ReadBytes(dir.File("ffmpeg.y4m"))));
  }
}

TEST(VideoY4mPipeTest, OtherLayoutsConvertAsVideoSourceConverts) {
  TempDir dir;
  struct Case {
    const char* format;
    const char* size;  // odd sizes round the chroma planes' sizes up
  };
  // At 62x31 a yuv420p chroma plane is 31x16 and a yuv411p one 16x31; a reader that rounded down
  // would lose its place within the first frame.
  const Case cases[] = {{"yuv420p", "64x48"}, {"yuvj420p", "64x48"}, {"yuv411p", "64x48"},
                        {"yuv444p", "64x48"}, {"gray", "64x48"},     {"yuvj422p", "64x48"},
                        {"yuv420p", "62x31"}, {"yuv411p", "62x31"}};
  for (const Case& c : cases) {
    const std::string format = c.format;
    const std::string size = c.size;
    SCOPED_TRACE(format + " " + size);
    const std::string stream = dir.File("in.y4m");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc=size=" + size +
                          ":rate=25 -frames:v 3 -f yuv4mpegpipe -strict -1 -pix_fmt " + format +
                          " " + stream));
    const ProcessResult expected =
        RunProcess({VELMOR_RUN_PATH, "-e", "VideoSource(\"" + stream + "\")", "-o", "-"});
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    ProcessSetup setup;
    // Y4MSource("-") reads standard input, so the child gets the same file that VideoSource opened
    // by name.
    setup.stdinPath = stream;
    const ProcessResult run =
        RunProcess({VELMOR_RUN_PATH, "--threads", "2", "-e", "Y4MSource(\"-\")", "-o", "-"}, setup);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out == expected.out);
  }
}

TEST(VideoY4mPipeTest, FfmpegInVelmorRunFfmpegOut) {
  TempDir dir;
  const std::string clip = MakeTestClip(dir.File("in.mp4"), "96x64", "25", 20, "-c:v libx264");
  const std::string stream = dir.File("in.y4m");
  // The pipeline below makes the same yuv422p conversion of the same clip, so both runs start from
  // equal frames.
  ASSERT_TRUE(RunFfmpeg("-i " + clip + " -f yuv4mpegpipe -pix_fmt yuv422p " + stream));
  // VideoSource on the stream's file, frame for frame.
  const ProcessResult expected = RunProcess(
      {VELMOR_RUN_PATH, "-c", "y4m", "-o", "-", "-e",
       "a = VideoSource(\"" + stream + "\")\nMaskedMix(a, a.Velmor(mode=2), Velmor(a))"});
  ASSERT_EQ(expected.exitCode, 0) << expected.err;
  const std::string command =
      "ffmpeg -v error -i '" + clip + "' -f yuv4mpegpipe -pix_fmt yuv422p - | " + VELMOR_RUN_PATH +
      " -c y4m -o - -e 'a = Y4MSource(\"-\")\nMaskedMix(a, a.Velmor(mode=2), Velmor(a))' | tee '" +
      dir.File("out.y4m") + "' | ffmpeg -v error -i - -c:v ffv1 '" + dir.File("out.mkv") + "'";
  // The shell reports the status of the last command only, here the encoding ffmpeg. The copy kept
  // by tee and the frame count below cover the stages before it.
  const ProcessResult run = RunProcess({"/bin/sh", "-c", command});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Text(ReadBytes(dir.File("out.y4m"))) == expected.out);
  const ProcessResult count = RunProcess(
      {"/bin/sh", "-c",
       "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
           dir.File("out.mkv") + "'"});
  EXPECT_EQ(count.out, "20\n");
}

}  // namespace
}  // namespace velmor::testing
