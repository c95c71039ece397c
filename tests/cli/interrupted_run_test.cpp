// SPDX-License-Identifier: MIT
// velmor-run cut short: killed by a signal, a write that fails (file size limit, a full device,
// a full standard output) or an input that fails mid-file. An existing output file stays as it
// was and no partial file is left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

struct Launch {
  std::vector<std::string> args;     // after the program
  const char* stdoutPath = nullptr;  // null: a pipe the test reads
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout, when a pipe
  int err = -1;  // stderr
};

Child Start(const Launch& launch) {
  std::vector<std::string> args{VELMOR_RUN_PATH};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int outPipe[2] = {-1, -1};
  int errPipe[2];
  if ((!launch.stdoutPath && pipe(outPipe) != 0) || pipe(errPipe) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    if (launch.stdoutPath) {
      const int fd = open(launch.stdoutPath, O_WRONLY);
      if (fd < 0) _exit(126);
      dup2(fd, STDOUT_FILENO);
    } else {
      dup2(outPipe[1], STDOUT_FILENO);
    }
    dup2(errPipe[1], STDERR_FILENO);
    const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (!launch.stdoutPath) {
    close(outPipe[1]);
    child.out = outPipe[0];
  }
  close(errPipe[1]);
  child.err = errPipe[0];
  return child;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

struct Ended {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string err;
};

Ended Wait(Child& child) {
  Ended ended;
  ended.err = ReadAll(child.err);
  if (child.out >= 0) ReadAll(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

// Bytes the child has written to a regular file in dir, named or not, seen through /proc.
off_t BytesWrittenInto(pid_t pid, const fs::path& dir) {
  std::error_code error;
  off_t most = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.string().rfind(dir.string(), 0) != 0) continue;
    struct stat info {};
    if (stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > most) {
      most = info.st_size;
    }
  }
  return most;
}

// Whether dir's file system has unnamed files (O_TMPFILE), without which a run killed outright
// leaves its hidden temporary file behind.
bool HasUnnamedFiles(const fs::path& dir) {
#if defined(O_TMPFILE)
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
#else
  (void)dir;
  return false;
#endif
}

class InterruptedRunTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteText(output, "keep me"); }

  // The existing output as it was, and nothing else in the directory.
  void ExpectUntouched(const std::vector<std::string>& others = {}) {
    EXPECT_EQ(ReadBytes(output), std::vector<unsigned char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    std::vector<std::string> expected = others;
    expected.push_back("mask.raw");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.List(), expected);
  }

  TempDir dir;
  std::string output = dir.File("mask.raw");
};

// Frames without end, for a run that is stopped; the file size limit bounds it should the stop
// never come.
const char* const kEndlessScript = "SceneSource(320, 240, \"YUY2\", 1000000).Velmor(mode=2)";
constexpr rlim_t kSafetyLimit = rlim_t{64} << 20;

TEST_F(InterruptedRunTest, AKilledRunLeavesNothing) {
  for (int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    if (signal == SIGKILL && !HasUnnamedFiles(dir.Path())) {
      std::printf(
          "SKIPPED: SIGKILL case: the temporary directory's file system has no O_TMPFILE\n");
      continue;
    }
    Child child = Start({{"-o", output, "-e", kEndlessScript}, nullptr, kSafetyLimit});
    ASSERT_GT(child.pid, 0);
    // Killed once frames are being written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (BytesWrittenInto(child.pid, dir.Path()) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(BytesWrittenInto(child.pid, dir.Path()), 0) << "the run never started writing";
    kill(child.pid, signal);
    const Ended ended = Wait(child);
    EXPECT_EQ(ended.signal, signal) << ended.err;
    ExpectUntouched();
    // What one signal left is not held against the next.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      if (entry.path().filename() != "mask.raw") fs::remove(entry.path());
    }
  }
}

struct WriteFailure {
  const char* name;
  const char* target;      // -o; null: the test's output file
  const char* stdoutPath;  // null: a pipe
  rlim_t fileSizeLimit;
  const char* error;  // the one line on stderr
};

const WriteFailure kWriteFailures[] = {
    {"FileSizeLimit", nullptr, nullptr, 100000, "cannot write '@': File too large"},
    {"FullDevice", "/dev/full", nullptr, RLIM_INFINITY,
     "cannot write '/dev/full': No space left on device"},
    {"FullStandardOutput", "-", "/dev/full", RLIM_INFINITY,
     "cannot write 'standard output': No space left on device"},
};

class WriteFailureTest : public InterruptedRunTest,
                         public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(WriteFailureTest, IsOneErrorLineAndLeavesNothing) {
  const WriteFailure& c = GetParam();
  const std::string target = c.target ? c.target : output;
  // 768000 bytes in all: past the limit within the second frame.
  Child child = Start({{"-o", target, "-e", "SceneSource(320, 240, \"YUY2\", 5).Velmor()"},
                       c.stdoutPath,
                       c.fileSizeLimit});
  ASSERT_GT(child.pid, 0);
  const Ended ended = Wait(child);
  std::string expected = std::string("velmor-run: ") + c.error + "\n";
  if (const auto at = expected.find('@'); at != std::string::npos) {
    expected.replace(at, 1, output);
  }
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_EQ(ended.err, expected);
  ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailureTest, ::testing::ValuesIn(kWriteFailures),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(InterruptedRunTest, AnInputThatFailsMidFileLeavesNothing) {
  // 50000 frames of 8 x 6: the run is still going when the file shrinks under it. One thread:
  // more would evaluate the script again in their own environments and refuse the changed file
  // before reading it.
  const std::string input = dir.File("clip.yuy2");
  WriteBytes(input, std::vector<unsigned char>(std::size_t{96} * 50000, 0x80));
  Child child = Start({{"--threads", "1", "--info", "-o", output, "-e",
                        "RawSource(\"" + input + "\", 8, 6, \"YUY2\").Velmor()"}});
  ASSERT_GT(child.pid, 0);
  // --info is printed once the script is evaluated and the input is open, before any frame.
  std::string info;
  char c;
  while (info.find("fps:") == std::string::npos && read(child.out, &c, 1) == 1) info += c;
  ASSERT_NE(info.find("frames: 50000"), std::string::npos) << info;
  ASSERT_EQ(truncate(input.c_str(), 96), 0);
  const Ended ended = Wait(child);
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_EQ(ended.err.rfind("velmor-run: RawSource: cannot read frame ", 0), 0u) << ended.err;
  ExpectUntouched({"clip.yuy2"});
}

}  // namespace
}  // namespace velmor::testing
