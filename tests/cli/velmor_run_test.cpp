// SPDX-License-Identifier: MIT
// velmor-run end to end: a small raw YUY2 clip written here goes through Velmor's mode 1 and the
// mask bytes are checked against marks worked out from how the clip was built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// The fixture's script text and the inline script further down spell out 8, 6, "YUY2" and strength
// 10 as literals, so a change to the size or strength here must be made there as well. YUY2 takes
// two bytes a pixel, so a frame is 8 * 6 * 2 = 96 bytes and the whole clip 288.
constexpr int kWidth = 8;
constexpr int kHeight = 6;
constexpr int kFrames = 3;
constexpr int kStrength = 10;
constexpr std::size_t kFrameBytes = kWidth * kHeight * 2;

// How much a pixel's luma moves into frame n (n >= 1): past strength either way, exactly
// strength (not enough), or not at all.
int LumaStep(int x, int y, int n) {
  // Each run of four pixels along a row meets all four cases, so half of the pixels in a frame
  // pass the strength, some upwards and some downwards. Pixel (0, 0) gives 1 % 4 in frame 1, a
  // step of 10, and 2 % 4 in frame 2, a step of -11.
  switch ((x + 2 * y + n) % 4) {
    case 0:
      return kStrength + 1;
    case 1:
      return kStrength;
    case 2:
      return -(kStrength + 1);
    default:
      return 0;
  }
}

// The clip: luma from 100 plus the steps so far; chroma jumps every frame and must be ignored.
std::vector<unsigned char> Clip() {
  std::vector<unsigned char> bytes;
  // Luma is kept across frames because each step adds to the frame before. With two steps at most,
  // values stay between 89 and 121: pixel (3, 0) goes 100, 111, 121. The cast to a byte therefore
  // never wraps, which would turn a small step into a large difference.
  std::vector<int> luma(kWidth * kHeight, 100);
  for (int n = 0; n < kFrames; ++n) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        int& l = luma[static_cast<std::size_t>(y * kWidth + x)];
        if (n > 0) l += LumaStep(x, y, n);
        bytes.push_back(static_cast<unsigned char>(l));
        // Chroma alternates between 230 and 20, a jump of 210 that is far past the strength, so a
        // mask that looked at chroma would differ from the expected one.
        bytes.push_back(static_cast<unsigned char>(n % 2 ? 20 : 230));
      }
    }
  }
  return bytes;
}

// The raw mode-1 mask: 255 at the luma of a pixel that moved past strength, 0 everywhere else,
// and frame 0 (compared with itself) all zeros.
std::vector<unsigned char> ExpectedMask() {
  // The vector starts out as frame 0, 96 zero bytes; the loop starts at frame 1 and appends the
  // other two frames behind it.
  std::vector<unsigned char> bytes(kFrameBytes, 0);
  for (int n = 1; n < kFrames; ++n) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int step = LumaStep(x, y, n);
        // Both comparisons are strict: a step of 10 leaves 0, while 11 and -11 give 255.
        bytes.push_back(step > kStrength || step < -kStrength ? 255 : 0);
        bytes.push_back(0);
      }
    }
  }
  return bytes;
}

// Every test gets its own directory holding just the clip and the script. The tests compare the
// full directory listing, so another file written in SetUp would have to be added to those lists.
class VelmorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(input, Clip());
    WriteText(script, "# the raw mask of a tiny clip\nsrc = RawSource(\"" + input +
                          "\", 8, 6, \"YUY2\")\nsrc.Velmor(mode=1, strength=10, denoise=false)\n");
  }

  static ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_RUN_PATH);
    return RunProcess(args);
  }

  // A failed run: status, nothing on stdout and exactly one stderr line.
  static void ExpectFailure(const ProcessResult& result, int code, const std::string& line) {
    EXPECT_EQ(result.exitCode, code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{line});
  }

  // The directory must be declared before the three paths, since members are initialised in
  // declaration order and the paths call dir.File. SetUp creates the first two files but not the
  // output, so a test can check that a failed run made none.
  TempDir dir;
  std::string input = dir.File("clip.yuy2");
  std::string script = dir.File("mask.avs");
  std::string output = dir.File("mask.raw");
};

TEST_F(VelmorRunTest, WritesTheMaskToAFile) {
  const ProcessResult result = Run({"-o", output, script});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadBytes(output), ExpectedMask());
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"clip.yuy2", "mask.avs", "mask.raw"}));
}

// Each combination is held against the worked-out mask and not against another run, so an error
// shared by all of them would still show. Five threads are more than the clip's three frames.
TEST_F(VelmorRunTest, EveryCpuLevelAndThreadCountWritesTheSameMask) {
  for (const char* cpu : {"--cpu=c", "--cpu=sse2", "--cpu=avx2"}) {
    for (const char* threads : {"--threads=1", "--threads=2", "--threads=5"}) {
      SCOPED_TRACE(::testing::Message() << cpu << " " << threads);
      const ProcessResult result = Run({cpu, threads, "-o", output, script});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(ReadBytes(output), ExpectedMask());
    }
  }
}

// The inline script leaves out the mode and must still give the mode 1 mask.
TEST_F(VelmorRunTest, WritesToStandardOutputAndTakesInlineScripts) {
  const ProcessResult result =
      Run({"-o", "-", "-e",
           "RawSource(\"" + input + "\", 8, 6, \"YUY2\").Velmor(strength=10, denoise=false)"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(std::vector<unsigned char>(result.out.begin(), result.out.end()), ExpectedMask());
}

TEST_F(VelmorRunTest, ReplacesAnExistingFileOnlyOnSuccess) {
  WriteText(output, "keep me");
  const ProcessResult failed = Run({"-o", output, "-e", "SceneSource(8, 6).Velmor(mode=0)"});
  ExpectFailure(failed, 1,
                "velmor-run: Velmor: invalid differencing mode: mode is 0, and the modes are 1 to "
                "6 (line 1)");
  // The failed run must leave the old seven bytes in place and no extra file beside them; the run
  // after it then replaces them with the mask.
  EXPECT_EQ(ReadBytes(output), std::vector<unsigned char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"clip.yuy2", "mask.avs", "mask.raw"}));

  ASSERT_EQ(Run({"-o", output, script}).exitCode, 0);
  EXPECT_EQ(ReadBytes(output), ExpectedMask());
}

TEST_F(VelmorRunTest, WritesIntoAFifoWithoutReplacingIt) {
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<unsigned char> received;
  // Opening a FIFO for reading blocks until a writer opens it, so the reader needs its own thread,
  // started before the runner.
  std::thread reader([&] { received = ReadBytes(fifo); });
  const ProcessResult result = Run({"-o", fifo, script});
  // The join comes before the assertion because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process. It also makes the received bytes
  // ready to read.
  reader.join();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(received, ExpectedMask());
  // A finished temporary file renamed over the path would have left a regular file here.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"clip.yuy2", "mask.avs", "pipe"}));
}

TEST_F(VelmorRunTest, PrintsClipInformation) {
  const ProcessResult result = Run({"--info", script});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // RawSource is given no frame rate in the script, so 25/1 is its default.
  EXPECT_EQ(result.out,
            "width: 8\nheight: 6\npixel_type: YUY2\nframes: 3\nfps: 25/1\n"
            "timing: constant, 25/1 fps\n");
  const ProcessResult scene = Run({"--info", "-e", "SceneSource(16, 2, \"RGB32\", 7)"});
  EXPECT_EQ(scene.out,
            "width: 16\nheight: 2\npixel_type: RGB32\nframes: 7\nfps: 25/1\n"
            "timing: constant, 25/1 fps\n");
}

TEST_F(VelmorRunTest, ReportsErrorsOnOneLine) {
  // A build without FFmpeg offers neither --preview nor PNG reports.
#if VELMOR_WITH_FFMPEG
  const std::string usage =
      " (usage: velmor-run [--plugin PATH]... [-o OUTPUT] [--codec NAME] [--crf N|--bitrate RATE] "
      "[--preset NAME] [--autorotate] [--frames FIRST:COUNT|--segment K/N] "
      "[--preview N] [--survey N] [--suggest-strength] [--info] [--stats FILE.csv|FILE.png] "
      "[-c y4m|raw] [--no-audio|--audio FILE] [--cpu c|sse2|avx2] [--threads N] [--memory MB] "
      "(SCRIPT_FILE | -e TEXT))";
#else
  const std::string usage =
      " (usage: velmor-run [--plugin PATH]... [-o OUTPUT] [--frames FIRST:COUNT|--segment K/N] "
      "[--suggest-strength] [--info] [--stats FILE.csv] [-c y4m|raw] [--cpu c|sse2|avx2] "
      "[--threads N] [--memory MB] (SCRIPT_FILE | -e TEXT))";
#endif
  const std::string missing = dir.File("missing.avs");
  // The raw clip serves as a file that exists but is no loadable library.
  const std::string notPlugin = input;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // Command-line mistakes exit with 2 and carry the usage text; failures of the script, its file
  // or a plugin exit with 1 and do not.
  const Case cases[] = {
      {{"-o", output, "-e", "x = SceneSource()\nx.Velmor(mode=7)"},
       1,
       "velmor-run: Velmor: invalid differencing mode: mode is 7, and the modes are 1 to 6 (line "
       "2)"},
      {{"-o", output, "-e", "Blur(3)"},
       1,
       "velmor-run: there is no function named 'Blur' (line 1)"},
      {{"-o", output, "-e", "\"text\""},
       1,
       "velmor-run: the script's result is a string, not a clip"},
      {{"-o", output, missing},
       1,
       "velmor-run: cannot read script '" + missing + "': No such file or directory"},
      {{"--plugin", notPlugin, "-o", output, script},
       1,
       "velmor-run: LoadPlugin: cannot load '" + notPlugin + "'"},
      {{}, 2, "velmor-run: no script given" + usage},
      {{"--frobnicate", script}, 2, "velmor-run: unknown option '--frobnicate'" + usage},
      {{"-e", "1", script}, 2, "velmor-run: give a script file or -e TEXT, not both" + usage},
      {{script, "-o"}, 2, "velmor-run: -o needs a value" + usage},
      {{"--threads", "0", script},
       2,
       "velmor-run: --threads takes a number from 1 to 256, not '0'" + usage},
      {{"--cpu=mmx", script}, 2, "velmor-run: --cpu takes c, sse2 or avx2, not 'mmx'" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = Lines(result.err);
    // This has to stop the test, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << result.err;
    // A loader's reason comes from the system, so only the start of that line is fixed.
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
    if (c.line.find("LoadPlugin") == std::string::npos) {
      EXPECT_EQ(lines[0], c.line);
    }
    // Several cases name the output with -o, and even those must not create it.
    EXPECT_FALSE(std::filesystem::exists(output));
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"clip.yuy2", "mask.avs"}));
}

}  // namespace
}  // namespace velmor::testing
