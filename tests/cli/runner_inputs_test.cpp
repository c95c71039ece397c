// SPDX-License-Identifier: MIT
// velmor-run's inputs and its own messages: the script from a file or standard input (never from
// a FIFO or a device, never larger than the limit), settings it cannot read, a command line
// without a target, and standard output that is lost. Every refusal is one line that names the
// thing and the reason, with control bytes shown, not sent to the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/script_file.h"
#include "tests/support/run_process.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Enough address space for velmor-run and a script at the size limit, far too little for one
// that reads without end (AddressSanitizer's shadow memory needs more than any cap allows).
constexpr long kAddressSpace = kSanitized ? 0 : 768L << 20;

ProcessSetup Stdin(const std::string& path, long addressSpace = 0) {
  ProcessSetup setup;
  setup.stdinPath = path;
  setup.addressSpaceLimit = addressSpace;
  return setup;
}
ProcessSetup AddressSpace(long bytes) {
  return Stdin("", bytes);
}
ProcessSetup Setting(const std::string& setting) {
  ProcessSetup setup;
  setup.env = {setting};
  return setup;
}
ProcessSetup Stdout(const std::string& path, bool closed = false) {
  ProcessSetup setup;
  setup.stdoutPath = path;
  setup.closeStdout = closed;
  return setup;
}

const std::string kScene = "SceneSource(8, 2, frames=1)";
const std::string kUsage = std::string(" (usage: ") + cli::kUsage + ")";

struct InputCase {
  const char* what;
  std::vector<std::string> args;  // '@' stands for the test's directory
  ProcessSetup setup;
  int code;
  std::string message;  // the one stderr line after "velmor-run: ", '@' as above; empty: none
};

class RunnerInputsTest : public ::testing::Test {
 protected:
  std::string At(std::string text) const {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, dir.Path().string());
    }
    return text;
  }

  ProcessResult Run(const std::vector<std::string>& args, ProcessSetup setup = {}) const {
    std::vector<std::string> all{VELMOR_RUN_PATH};
    for (const std::string& arg : args) all.push_back(At(arg));
    setup.stdinPath = At(setup.stdinPath);
    return RunProcess(all, setup);
  }

  void Check(const InputCase& c) const {
    SCOPED_TRACE(c.what);
    const ProcessResult result = Run(c.args, c.setup);
    EXPECT_EQ(result.exitCode, c.code) << result.err;
    if (c.message.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(Lines(result.err), std::vector<std::string>{"velmor-run: " + At(c.message)});
    }
  }

  TempDir dir;
};

TEST_F(RunnerInputsTest, ReadsScriptsFromFilesAndStandardInputOnly) {
  WriteText(dir.File("bom.avs"), "\xEF\xBB\xBF" + kScene + "\r\n");
  WriteText(dir.File("file"), "");
  ASSERT_EQ(mkfifo(dir.File("fifo.avs").c_str(), 0600), 0);
  // At the limit: blank lines and comments, then the clip; one byte more is refused.
  std::string atLimit(cli::kMaxScriptBytes - kScene.size() - 20, '\n');
  atLimit += "# a last comment\n" + kScene;
  atLimit.resize(cli::kMaxScriptBytes, '\n');
  WriteText(dir.File("limit.avs"), atLimit);
  WriteText(dir.File("over.avs"), atLimit + "\n");

  const std::string tooLarge = ": it is larger than 4 MiB, the most a script may hold";
  const std::string notRegular =
      ": it is not a regular file (give - to read the script from standard input)";
  const InputCase cases[] = {
      {"- is standard input", {"-o", "/dev/null", "-"}, Stdin("@/bom.avs"), 0, ""},
      {"a byte-order mark and CRLF", {"-o", "/dev/null", "@/bom.avs"}, {}, 0, ""},
      {"a script at the limit, in little memory",
       {"-o", "/dev/null", "@/limit.avs"},
       AddressSpace(kAddressSpace),
       0,
       ""},
      {"a script past the limit",
       {"-o", "/dev/null", "@/over.avs"},
       {},
       1,
       "cannot read script '@/over.avs'" + tooLarge},
      {"standard input without end",
       {"-o", "/dev/null", "-"},
       Stdin("/dev/zero", kAddressSpace),
       1,
       "cannot read script from standard input" + tooLarge},
      {"a missing script",
       {"-o", "/dev/null", "@/missing.avs"},
       {},
       1,
       "cannot read script '@/missing.avs': No such file or directory"},
      {"a path through a file",
       {"-o", "/dev/null", "@/file/x.avs"},
       {},
       1,
       "cannot read script '@/file/x.avs': Not a directory"},
      {"a directory", {"-o", "/dev/null", "@"}, {}, 1, "cannot read script '@': Is a directory"},
      {"a device",
       {"-o", "/dev/null", "/dev/zero"},
       {},
       1,
       "cannot read script '/dev/zero'" + notRegular},
      {"a FIFO",
       {"-o", "/dev/null", "@/fifo.avs"},
       {},
       1,
       "cannot read script '@/fifo.avs'" + notRegular},
      {"control bytes in a name",
       {"-o", "/dev/null", "@/a\x1B[31m\nred.avs"},
       {},
       1,
       "cannot read script '@/a\\x1B[31m\\x0Ared.avs': No such file or directory"},
  };
  for (const InputCase& c : cases) Check(c);
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"bom.avs", "fifo.avs", "file", "limit.avs", "over.avs"}));
}

#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_TEST_ASAN 1
#endif
#endif
#if VELMOR_TEST_ASAN
constexpr long kParsingSlackKiB = 24 * 1024;
#else
constexpr long kParsingSlackKiB = 12 * 1024;
#endif

// Blank lines, spaces and comments cost no memory while parsing: a script of them at the size
// limit takes little more than its own bytes beyond what a one-line script takes.
TEST_F(RunnerInputsTest, ParsingTakesMemoryInProportionToTheScript) {
  std::string padded;
  while (padded.size() + 64 < cli::kMaxScriptBytes) padded += "\n\n\n\n\n\n\n\n\n\n \t# c\n";
  WriteText(dir.File("padded.avs"), padded + kScene);
  WriteText(dir.File("short.avs"), kScene);
#if VELMOR_TEST_ASAN
  // The script is parsed more than once before it is evaluated (its sources are counted and
  // probed first); AddressSanitizer would keep each parse's freed blocks in quarantine. These
  // runs keep none, so what is measured is what the runner holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string noQuarantine = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  const ScopedVariable quarantine("ASAN_OPTIONS", noQuarantine.c_str());
#endif
  const ProcessResult small = Run({"--info", "@/short.avs"});
  const ProcessResult large = Run({"--info", "@/padded.avs"});
  ASSERT_EQ(small.exitCode, 0) << small.err;
  ASSERT_EQ(large.exitCode, 0) << large.err;
  EXPECT_EQ(large.out, small.out);
  // The text is held twice (as read and as decoded); a token or node per line would take tens
  // of MiB. AddressSanitizer's shadow and redzones add to both, so there the slack is larger.
  EXPECT_LT(large.maxRssKiB - small.maxRssKiB, kParsingSlackKiB)
      << small.maxRssKiB << " KiB for one line, " << large.maxRssKiB << " KiB at the limit";
}

TEST_F(RunnerInputsTest, RefusesWhatItCannotReadAndRunsThatGoNowhere) {
  const std::string noOutput =
      "no output given: -o FILE (-o /dev/null renders without keeping the frames)" + kUsage;
  const InputCase cases[] = {
      {"a CPU cap it cannot read",
       {"-o", "/dev/null", "-e", kScene},
       Setting("VELMOR_CPU=bogus"),
       1,
       "VELMOR_CPU must be c, sse2 or avx2, not 'bogus'"},
      {"an empty output name",
       {"-o", "", "-e", kScene},
       {},
       2,
       "-o needs a file name (- is standard output)" + kUsage},
      {"no output", {"-e", kScene}, {}, 2, noOutput},
      {"--info alone renders nothing", {"--info", "-e", kScene}, {}, 0, ""},
      {"an unknown option with a control byte",
       {"--\x07", "-e", kScene},
       {},
       2,
       "unknown option '--\\x07'" + kUsage},
  };
  for (const InputCase& c : cases) Check(c);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// --info and --help write to standard output; losing what they write is a failed run.
TEST_F(RunnerInputsTest, LostStandardOutputIsAnError) {
  struct Lost {
    const char* what;
    ProcessSetup setup;
    const char* reason;
  };
  const Lost losses[] = {
      {"closed", Stdout("", true), "Bad file descriptor"},
      {"a full device", Stdout("/dev/full"), "No space left on device"},
  };
  // With -o as well, nothing is rendered once the information is lost.
  const std::vector<std::string> runs[] = {
      {"--info", "-e", kScene}, {"--help"}, {"--info", "-o", "@/out.raw", "-e", kScene}};
  for (const Lost& lost : losses) {
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(std::string(lost.what) + " " + args.back());
      const ProcessResult result = Run(args, lost.setup);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(Lines(result.err),
                std::vector<std::string>{
                    std::string("velmor-run: cannot write 'standard output': ") + lost.reason});
    }
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmor::testing
