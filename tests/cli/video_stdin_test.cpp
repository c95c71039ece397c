// SPDX-License-Identifier: MIT
// VideoSource on a pipe on standard input: the pipe is read to its end into an unnamed temporary
// file, so it gives the bytes of the same file given by name, at every thread count and however
// many calls open it. Other FIFOs stay refused, a failure is one line naming the script's path,
// and nothing is left in the temporary directory or the index cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/media_files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// velmor-run with args behind `feed |` in a shell (after limits, such as "ulimit -f 1; "), with
// TMPDIR and the index cache in the given folders. The paths of a TempDir need no quoting beyond
// single quotes.
ProcessResult RunPiped(const std::string& feed, const std::vector<std::string>& args,
                       const std::string& temporary, const std::string& cache,
                       const std::string& limits = "") {
  std::string command = limits + feed + " | " + VELMOR_RUN_PATH;
  for (const std::string& arg : args) command += " '" + arg + "'";
  ProcessSetup setup;
  setup.env = {"TMPDIR=" + temporary, "VELMOR_INDEX_CACHE=" + cache};
  return RunProcess({"/bin/sh", "-c", command}, setup);
}

// Two calls of VideoSource, by two names when the video comes from standard input, then result.
std::string TwoCalls(const std::string& first, const std::string& second,
                     const std::string& result) {
  return "y = VideoSource(\"" + first + "\")\nr = VideoSource(\"" + second +
         "\", pixel_type=\"RGB32\")\n" + result;
}

TEST(VideoStdinTest, APipeGivesTheBytesOfTheFileByName) {
  TempDir dir;
  // MP4 keeps its index at the end of the file, and the clip has several key frames: only a copy
  // that can seek serves it.
  const std::string clip =
      MakeTestClip(dir.File("in.mp4"), "64x48", "25", 12, "-c:v libx264 -g 4 -bf 2");
  const std::string mix = "MaskedMix(y, y.Velmor(mode=2), Velmor(y))";
  struct Case {
    const char* what;
    std::string result;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"one thread", mix, {"--threads", "1"}},
      {"three threads", mix, {"--threads", "3"}},
      {"the RGB32 call", "r", {"--threads", "3"}},
      {"with --info", "y", {"--info", "--threads", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> byName = c.options;
    const std::string expected = dir.File("expected.raw");
    byName.insert(byName.end(), {"-o", expected, "-e", TwoCalls(clip, clip, c.result)});
    byName.insert(byName.begin(), VELMOR_RUN_PATH);
    const ProcessResult reference = RunProcess(byName);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    ASSERT_FALSE(ReadBytes(expected).empty());

    TempDir temporary, cache;
    std::vector<std::string> piped = c.options;
    const std::string out = dir.File("piped.raw");
    piped.insert(piped.end(),
                 {"-o", out, "-e", TwoCalls("/dev/stdin", "/proc/self/fd/0", c.result)});
    const ProcessResult result =
        RunPiped("cat '" + clip + "'", piped, temporary.Path().string(), cache.Path().string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, reference.out);
    EXPECT_TRUE(ReadBytes(out) == ReadBytes(expected));
    EXPECT_TRUE(temporary.List().empty());
    EXPECT_TRUE(cache.List().empty()) << "the copy's index was kept";
  }
}

TEST(VideoStdinTest, FailuresAreOneLineNamingThePath) {
  TempDir dir;
  const std::string clip = MakeTestClip(dir.File("in.mp4"), "64x48", "25", 12, "-c:v libx264");
  const std::string fifo = dir.File("named.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.File("missing");
  const std::string fromStdin = "VideoSource(\"/dev/stdin\")";
  const std::string copyFailed = "cannot copy '/dev/stdin' into the temporary directory ";
  TempDir temporary;
  const std::string tmp = temporary.Path().string();
  struct Case {
    const char* what;
    std::string feed;
    std::string limits;
    std::string temporary;
    std::string script;
    std::string message;
  };
  const Case cases[] = {
      {"an empty pipe", "printf ''", "", tmp, fromStdin, "cannot open '/dev/stdin': it is empty"},
      // Probed before it is copied: a copy of it would not fit in the 2 MB the limit leaves.
      {"a long pipe of no format", "head -c 50000000 /dev/zero", "ulimit -f 2048; ", tmp, fromStdin,
       "cannot open '/dev/stdin': Invalid data found when processing input"},
      {"a missing temporary directory", "cat '" + clip + "'", "", missing, fromStdin,
       copyFailed + "'" + missing + "': No such file or directory"},
      // The file size limit stands in for a full disk: the write fails part way.
      {"a temporary file that cannot grow", "cat '" + clip + "'", "ulimit -f 1; ", tmp, fromStdin,
       copyFailed + "'" + tmp + "': File too large"},
      {"a named FIFO that is not standard input", "cat '" + clip + "'", "", tmp,
       "VideoSource(\"" + fifo + "\")", "cannot open '" + fifo + "': it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cache;
    const ProcessResult result =
        RunPiped(c.feed, {"--threads", "3", "-o", dir.File("out.raw"), "-e", c.script}, c.temporary,
                 cache.Path().string(), c.limits);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Lines(result.err),
              std::vector<std::string>{"velmor-run: VideoSource: " + c.message + " (line 1)"});
    EXPECT_TRUE(temporary.List().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.raw")));
  }
}

}  // namespace
}  // namespace velmor::testing
