// SPDX-License-Identifier: MIT
// velmor-run with YUV4MPEG2 through pipes: Y4MSource("-") gives the frames RawSource gives of the
// same pictures at every thread count, a render ends with its stream, the stream is never read to
// its end nor held whole, and a damaged stream is a one-line error that leaves no output behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Frames of a moving pattern, as YUV4MPEG2 4:2:2 (stream) and as the same pictures in raw YUY2.
struct Pictures {
  std::string stream;
  std::string yuy2;
};

Pictures MakePictures(int width, int height, int frames) {
  Pictures pictures;
  pictures.stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                    " F30000:1001 Ip A0:0 C422 XYSCSS=422\n";
  const auto byte = [](int value) { return static_cast<char>(value & 0xFF); };
  for (int f = 0; f < frames; ++f) {
    std::string luma, u, v;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) luma += byte(((x + 3 * f) / 4 + y) * 29);
      for (int x = 0; x < width / 2; ++x) {
        u += byte(128 + x - y + f);
        v += byte(128 + y * 2 - x);
      }
    }
    pictures.stream += "FRAME\n" + luma + u + v;
    for (int i = 0; i < width * height / 2; ++i) {
      pictures.yuy2 += luma[static_cast<std::size_t>(2 * i)];
      pictures.yuy2 += u[static_cast<std::size_t>(i)];
      pictures.yuy2 += luma[static_cast<std::size_t>(2 * i + 1)];
      pictures.yuy2 += v[static_cast<std::size_t>(i)];
    }
  }
  return pictures;
}

// velmor-run with args, fed by the shell command feed through a pipe.
ProcessResult RunFed(const std::string& feed, const std::vector<std::string>& args,
                     const std::string& stdoutPath = "") {
  std::string command = feed + " | " + VELMOR_RUN_PATH;
  for (const std::string& arg : args) command += " '" + arg + "'";
  ProcessSetup setup;
  setup.stdoutPath = stdoutPath;
  return RunProcess({"/bin/sh", "-c", command}, setup);
}

const std::string kMix = "a = Y4MSource(\"-\")\nMaskedMix(a, a.Velmor(mode=2), Velmor(a))";

TEST(RunnerStreamsTest, APipeGivesRawSourcesBytesAtEveryThreadCount) {
  TempDir dir;
  constexpr int kFrames = 300;
  const Pictures pictures = MakePictures(64, 48, kFrames);
  WriteText(dir.File("in.y4m"), pictures.stream);
  WriteText(dir.File("in.yuy2"), pictures.yuy2);
  const std::string rawMix = "a = RawSource(\"" + dir.File("in.yuy2") +
                             "\", 64, 48, \"YUY2\", 30000, 1001)\n"
                             "MaskedMix(a, a.Velmor(mode=2), Velmor(a))";
  const ProcessResult reference =
      RunProcess({VELMOR_RUN_PATH, "--threads", "1", "-c", "y4m", "-e", rawMix, "-o", "-"});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  ASSERT_EQ(reference.out.rfind("YUV4MPEG2 W64 H48 F30000:1001 Ip A0:0 C422 ", 0), 0u);
  for (const char* threads : {"1", "2", "5", "8"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const ProcessResult run = RunFed("cat '" + dir.File("in.y4m") + "'",
                                     {"--threads", threads, "-c", "y4m", "-e", kMix, "-o", "-"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_TRUE(run.out == reference.out)
        << run.out.size() << " bytes, not " << reference.out.size();
  }
  // A file is counted; a pipe's length is known only at its end.
  const ProcessResult fileInfo =
      RunProcess({VELMOR_RUN_PATH, "--info", "-e", "Y4MSource(\"" + dir.File("in.y4m") + "\")"});
  EXPECT_NE(fileInfo.out.find("\nframes: 300\nfps: 30000/1001\n"), std::string::npos)
      << fileInfo.out << fileInfo.err;
  const ProcessResult pipeInfo =
      RunFed("cat '" + dir.File("in.y4m") + "'", {"--info", "-e", "Y4MSource(\"-\")"});
  EXPECT_NE(pipeInfo.out.find("\nframes: unknown (a stream)\n"), std::string::npos)
      << pipeInfo.out << pipeInfo.err;
  // Raw frames to a file, too: the pictures of the stream.
  const ProcessResult raw =
      RunFed("cat '" + dir.File("in.y4m") + "'",
             {"--threads", "3", "-e", "Y4MSource(\"-\")", "-o", dir.File("out.yuy2")});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  const std::vector<unsigned char> written = ReadBytes(dir.File("out.yuy2"));
  EXPECT_TRUE(std::string(written.begin(), written.end()) == pictures.yuy2);
}

TEST(RunnerStreamsTest, AStreamIsNeitherReadToItsEndNorHeldWhole) {
  TempDir dir;
  // A feed that never ends: three frames, then zeros for ever.
  WriteText(dir.File("three.y4m"), MakePictures(16, 8, 3).stream);
  const ProcessResult endless =
      RunFed("{ cat '" + dir.File("three.y4m") + "'; cat /dev/zero; }",
             {"--frames", "0:3", "-e", "Y4MSource(\"-\")", "-o", dir.File("out.yuy2")});
  ASSERT_EQ(endless.exitCode, 0) << endless.err;
  EXPECT_EQ(ReadBytes(dir.File("out.yuy2")).size(), 3u * 16 * 8 * 2);
  // The memory a run holds does not grow with its stream's length: a copy of the long stream
  // would take 48 MB more.
  WriteText(dir.File("short.y4m"), MakePictures(320, 240, 40).stream);
  WriteText(dir.File("long.y4m"), MakePictures(320, 240, 320).stream);
  long rss[2] = {};
  for (int i = 0; i < 2; ++i) {
    const ProcessResult run = RunFed("cat '" + dir.File(i == 0 ? "short.y4m" : "long.y4m") + "'",
                                     {"--threads", "4", "-e", kMix, "-o", "/dev/null"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    rss[i] = run.maxRssKiB;
  }
  EXPECT_LT(rss[1], rss[0] + 16 * 1024) << "KiB held: " << rss[0] << " and " << rss[1];
}

TEST(RunnerStreamsTest, DamagedStreamsFailInOneLineAndLeaveNoOutput) {
  TempDir dir;
  const std::string stream = MakePictures(16, 8, 6).stream;
  const std::size_t header = stream.find('\n') + 1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"nothing", "", "velmor-run: Y4MSource: standard input is empty"},
      {"10 bits", "YUV4MPEG2 W16 H8 F25:1 C420p10\n", "(give ffmpeg -pix_fmt yuv422p)"},
      {"a header alone", stream.substr(0, header), "standard input ended after 0 frames"},
      {"a frame cut short", stream.substr(0, stream.size() - 10),
       "frame 5 of standard input is cut short: 246 of 256 bytes"},
      {"garbage after frames", stream.substr(0, header + 2 * 262) + "JUNK\n",
       "no FRAME line where frame 2 starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir.File("in.y4m"), c.bytes);
    for (const char* threads : {"1", "4"}) {
      const ProcessResult run =
          RunFed("cat '" + dir.File("in.y4m") + "'",
                 {"--threads", threads, "-e", kMix, "-o", dir.File("out.yuy2")});
      EXPECT_EQ(run.exitCode, 1);
      const std::vector<std::string> lines = Lines(run.err);
      ASSERT_EQ(lines.size(), 1u) << run.err;
      EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.y4m"}));
    }
  }
}

}  // namespace
}  // namespace velmor::testing
