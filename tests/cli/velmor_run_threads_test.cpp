// SPDX-License-Identifier: MIT
// velmor-run's --threads and --cpu end to end: every thread count and every instruction-set cap
// gives the bytes of one thread on the scalar kernels, a failing frame is reported as one thread
// reports it, and the cap reaches every worker's environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

const char* const kThreadCounts[] = {"1", "2", "3", "8"};

// Against --cpu=c --threads=1: each cap on one thread, and each thread count on the machine's
// own kernels and on the scalar ones. (The CPU-flags test below shows the cap in every worker.)
const std::vector<std::vector<std::string>> kSettings = {
    {"--cpu=sse2", "--threads=1"},
    {"--cpu", "avx2", "--threads", "1"},
    {"--threads=2"},
    {"--threads=3"},
    {"--threads", "8"},
    {"--cpu=c", "--threads=5"},
};

class VelmorRunThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inputs made by the runner itself from the built-in scene.
    Make("SceneSource(64, 48, \"YUY2\", 9)", "a.yuy2");
    Make("SceneSource(64, 48, \"YUY2\", 9).Velmor(mode=2, denoise=false)", "b.yuy2");
    Make("SceneSource(64, 48, \"RGB32\", 9)", "a.rgb32");
    Make("SceneSource(48, 64, \"RGB32\", 9)", "tall.rgb32");
    Make("SceneSource(38, 7, \"YUY2\", 3)", "short.yuy2");
    Make("SceneSource(30, 4, \"YUY2\", 1)", "one.yuy2");
  }

  static ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_RUN_PATH);
    return RunProcess(args);
  }

  void Make(const std::string& script, const std::string& name) {
    const ProcessResult result = Run({"-e", script, "-o", dir.File(name)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // Script text with the inputs' names resolved in the test's directory.
  std::string Source(const std::string& name, int width, int height, const char* type) const {
    return "RawSource(\"" + dir.File(name) + "\", " + std::to_string(width) + ", " +
           std::to_string(height) + ", \"" + type + "\")";
  }

  std::string Probe() const { return "LoadPlugin(\"" VELMOR_PROBE_PLUGIN_PATH "\")\n"; }

  TempDir dir;
  std::string output = dir.File("out.raw");
};

TEST_F(VelmorRunThreadsTest, EveryThreadCountAndCpuLevelGivesTheSameBytes) {
  const std::string a = Source("a.yuy2", 64, 48, "YUY2");
  struct Case {
    std::string name;
    std::string script;
    std::size_t bytes;  // of the whole output
  };
  const std::size_t yuy2 = 64 * 48 * 2 * 9;
  const std::vector<Case> cases = {
      {"mode 1 voted", a + ".Velmor()", yuy2},
      {"mode 1 raw", a + ".Velmor(mode=1, strength=5, denoise=false)", yuy2},
      {"mode 3 voted", a + ".Velmor(mode=3, strength=5)", yuy2},
      {"mode 4 raw", a + ".Velmor(mode=4, strength=5, denoise=false)", yuy2},
      {"mode 5 voted", a + ".Velmor(mode=5, strength=5)", yuy2},
      {"mode 6 raw", a + ".Velmor(mode=6, strength=5, denoise=false)", yuy2},
      {"MaskedMix YUY2",
       "a = " + a + "\nb = " + Source("b.yuy2", 64, 48, "YUY2") + "\nMaskedMix(a, b, Velmor(a))",
       yuy2},
      {"MaskedMix RGB32",
       "a = " + Source("a.rgb32", 64, 48, "RGB32") +
           "\nb = " + Source("tall.rgb32", 64, 48, "RGB32") + "\nMaskedMix(a, b, b)",
       64 * 48 * 4 * 9},
      {"fewer frames than threads", Source("short.yuy2", 38, 7, "YUY2") + ".Velmor(mode=2)",
       38 * 7 * 2 * 3},
      {"one frame", Source("one.yuy2", 30, 4, "YUY2") + ".Velmor(strength=-1, denoise=false)",
       30 * 4 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult reference = Run({"--threads", "1", "--cpu=c", "-o", "-", "-e", c.script});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    ASSERT_EQ(reference.out.size(), c.bytes);
    ASSERT_TRUE(reference.out != std::string(c.bytes, '\0')) << "the case shows nothing";
    for (std::vector<std::string> args : kSettings) {
      SCOPED_TRACE(::testing::Message() << args[0] << " " << args.back());
      args.insert(args.end(), {"-o", output, "-e", c.script});
      const ProcessResult result = Run(args);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      const std::vector<unsigned char> bytes = ReadBytes(output);
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == reference.out);
    }
  }
}

TEST_F(VelmorRunThreadsTest, AFrameRangeIsTheSameSliceAtEveryThreadCount) {
  const std::string script = Source("a.yuy2", 64, 48, "YUY2") + ".Velmor(mode=4, strength=5)";
  const ProcessResult whole = Run({"--threads", "1", "-o", "-", "-e", script});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::size_t frameBytes = 64 * 48 * 2;
  struct Case {
    const char* frames;
    std::size_t first, count;  // what is written
  };
  const Case cases[] = {{"2:5", 2, 5}, {"6:10", 6, 3}, {"8:1", 8, 1}, {"0:9", 0, 9}};
  for (const Case& c : cases) {
    for (const char* threads : {"1", "3", "8"}) {
      SCOPED_TRACE(::testing::Message() << "--frames " << c.frames << " --threads " << threads);
      const ProcessResult result =
          Run({"--threads", threads, "--frames", c.frames, "-o", "-", "-e", script});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_TRUE(result.out == whole.out.substr(c.first * frameBytes, c.count * frameBytes))
          << "wrote " << result.out.size() << " bytes";
    }
  }
  for (const char* threads : {"1", "4"}) {
    const ProcessResult past =
        Run({"--threads", threads, "--frames", "9:2", "-o", "-", "-e", script});
    EXPECT_EQ(past.exitCode, 1);
    EXPECT_EQ(past.out, "");
    EXPECT_EQ(Lines(past.err),
              std::vector<std::string>{
                  "velmor-run: --frames starts at frame 9, past the clip's last frame (8)"});
  }
}

TEST_F(VelmorRunThreadsTest, RawFramesComeBackAsTheyWereRead) {
  // Rows whose size is a whole pitch, and rows with padding after them in the host's frames.
  for (const int width : {64, 38}) {
    std::vector<unsigned char> clip(static_cast<std::size_t>(width) * 2 * 5 * 4);
    unsigned value = 12345;
    for (unsigned char& byte : clip) {
      value = value * 1103515245u + 12345u;
      byte = static_cast<unsigned char>(value >> 16);
    }
    WriteBytes(dir.File("random.yuy2"), clip);
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(::testing::Message() << "width " << width << " --threads " << threads);
      const ProcessResult result =
          Run({"--threads", threads, "-o", output, "-e", Source("random.yuy2", width, 5, "YUY2")});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(ReadBytes(output), clip);
    }
  }
}

TEST_F(VelmorRunThreadsTest, AFailingFrameIsReportedAsOneThreadReportsIt) {
  const std::string clip = Source("a.yuy2", 64, 48, "YUY2") + ".Velmor(mode=2, strength=5)";
  const ProcessResult whole = Run({"--threads", "1", "-o", "-", "-e", clip});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::size_t frameBytes = 64 * 48 * 2;
  struct Case {
    int frame;
    bool only;           // the frames after it render
    std::string frames;  // --frames, or empty for the whole clip
    std::size_t first;   // the first frame written
  };
  const Case cases[] = {{0, false, "", 0}, {3, false, "", 0}, {8, false, "", 0},
                        {2, true, "", 0},  {6, true, "", 0},  {5, true, "3:4", 3}};
  for (const Case& c : cases) {
    const std::string script = Probe() + "FailFrom(" + clip + ", " + std::to_string(c.frame) +
                               (c.only ? ", only=true)" : ")");
    const std::string message = "velmor-run: FailFrom: frame " + std::to_string(c.frame) + " fails";
    for (const char* threads : kThreadCounts) {
      SCOPED_TRACE(::testing::Message() << "frame " << c.frame << (c.only ? " only" : "")
                                        << " --frames " << c.frames << " --threads " << threads);
      std::vector<std::string> args{"--threads", threads, "-e", script};
      if (!c.frames.empty()) args.insert(args.end(), {"--frames", c.frames});
      auto run = [&](const std::string& target) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-o", target});
        return Run(all);
      };
      WriteText(output, "keep me");
      const ProcessResult toFile = run(output);
      EXPECT_EQ(toFile.exitCode, 1);
      EXPECT_EQ(Lines(toFile.err), std::vector<std::string>{message});
      const std::vector<unsigned char> kept = ReadBytes(output);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
      EXPECT_EQ(dir.List().size(), 7u) << "a temporary file was left behind";

      // On a stream, the frames before the failing one go out, and not one after it.
      const ProcessResult toStream = run("-");
      EXPECT_EQ(toStream.exitCode, 1);
      EXPECT_EQ(Lines(toStream.err), std::vector<std::string>{message});
      EXPECT_TRUE(toStream.out ==
                  whole.out.substr(frameBytes * c.first,
                                   frameBytes * (static_cast<std::size_t>(c.frame) - c.first)))
          << "wrote " << toStream.out.size() << " bytes";
    }
  }
}

// The default count starts one worker and adds workers while the writer waits for frames; the
// frames are those of one thread whenever workers come, and a failure is still the first frame's.
TEST_F(VelmorRunThreadsTest, TheDefaultThreadCountGivesTheBytesOfOneThread) {
  const std::string a = "a = SceneSource(64, 48, \"YUY2\", 300)\n";
  const std::string mix = "MaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))";
  struct Case {
    std::string name;
    std::string script;
    int failsAt;  // the frame that fails, or -1
  };
  const Case cases[] = {
      {"mix", a + mix, -1},
      {"chain", a + "a.Velmor(mode=3).Velmor(mode=5, strength=3).Velmor()", -1},
      {"failing late", Probe() + a + "x = " + mix + "\nFailFrom(x, 211)", 211},
  };
  const std::size_t frameBytes = 64 * 48 * 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult one = Run({"--threads", "1", "-o", "-", "-e", c.script});
    const ProcessResult any = Run({"-o", "-", "-e", c.script});
    EXPECT_EQ(any.exitCode, one.exitCode);
    EXPECT_EQ(any.err, one.err);
    EXPECT_TRUE(any.out == one.out) << any.out.size() << " bytes against " << one.out.size();
    const std::size_t frames = c.failsAt < 0 ? 300 : static_cast<std::size_t>(c.failsAt);
    EXPECT_EQ(one.out.size(), frames * frameBytes);
  }
}

TEST_F(VelmorRunThreadsTest, AWorkerWhoseScriptEvaluatesOtherwiseFailsTheRun) {
  // The main thread's evaluation succeeds; the workers' evaluations fail or give another clip.
  const std::string clip = Source("a.yuy2", 64, 48, "YUY2");
  struct Case {
    std::string call;
    std::string message;
  };
  const Case cases[] = {
      {"OnceOnly(" + clip + ")", "velmor-run: OnceOnly: evaluated again (line 2)"},
      {"OnceOnly(" + clip + ", grow=true)",
       "velmor-run: the script gave a different clip when evaluated again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string script = Probe() + c.call;
    ASSERT_EQ(Run({"--threads", "1", "-o", output, "-e", script}).exitCode, 0);
    WriteText(output, "keep me");
    const ProcessResult result = Run({"--threads", "3", "-o", output, "-e", script});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{c.message});
    const std::vector<unsigned char> kept = ReadBytes(output);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
  }
}

TEST_F(VelmorRunThreadsTest, TheCpuCapReachesEveryWorkerAndOverridesTheEnvironment) {
  const std::string script = Probe() + "CpuFlags(7)";
  // Every frame of the probe is the flags the environment that rendered it reports.
  auto flagsOf = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "-", "-e", script});
    const ProcessResult result = Run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.size(), 7u * 4u);
    for (std::size_t i = 4; i + 4 <= result.out.size(); i += 4) {
      EXPECT_EQ(result.out.substr(i, 4), result.out.substr(0, 4)) << "frame " << i / 4;
    }
    return result.out.substr(0, 4);
  };
  // The test's own setting comes back at the end, for the tests after it.
  const char* outer = std::getenv("VELMOR_CPU");
  const bool wasSet = outer != nullptr;
  const std::string saved = wasSet ? outer : "";
  unsetenv("VELMOR_CPU");
  const std::string native = flagsOf({"--threads", "1"});
  const std::string none(4, '\0');
  const std::string sse2Only = {static_cast<char>(native[0] & 1), 0, 0, 0};  // CPUF_SSE2 is bit 0
  // The machine's own flags with no cap, and with an avx2 cap, whatever this CPU lacks of it.
  EXPECT_EQ(flagsOf({"--threads", "3", "--cpu=avx2"}), native);
  EXPECT_EQ(flagsOf({"--threads", "3", "--cpu=sse2"}), sse2Only);
  EXPECT_EQ(flagsOf({"--threads", "3", "--cpu=c"}), none);
  setenv("VELMOR_CPU", "c", 1);
  EXPECT_EQ(flagsOf({"--threads", "3"}), none);
  EXPECT_EQ(flagsOf({"--threads", "3", "--cpu", "avx2"}), native);
  EXPECT_EQ(flagsOf({"--threads", "1", "--cpu", "sse2"}), sse2Only);
  if (wasSet) {
    setenv("VELMOR_CPU", saved.c_str(), 1);
  } else {
    unsetenv("VELMOR_CPU");
  }
}

}  // namespace
}  // namespace velmor::testing
