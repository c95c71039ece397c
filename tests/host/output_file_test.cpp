// SPDX-License-Identifier: MIT
// OutputFile in-process: a target changes only on Commit(), the temporary file never outlives
// the object, and targets that are not regular files are written in place.
#include "host/output/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmor::output {
namespace {

using velmor::testing::ReadBytes;
using velmor::testing::TempDir;
using velmor::testing::WriteText;

std::vector<unsigned char> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(OutputFileTest, TargetChangesOnlyOnCommit) {
  TempDir dir;
  const std::string existing = dir.File("existing.raw");
  const std::string fresh = dir.File("fresh.raw");
  WriteText(existing, "old");
  ASSERT_EQ(chmod(existing.c_str(), 0640), 0);

  for (const std::string& target : {existing, fresh}) {
    SCOPED_TRACE(target);
    {
      OutputFile file(target, OutputFile::Temporary::kNamed);
      ASSERT_TRUE(file.UsesTemporaryFile());
      EXPECT_EQ(std::filesystem::path(file.TemporaryPath()).parent_path(), dir.Path());
      file.Write("partial", 7);
      EXPECT_TRUE(std::filesystem::exists(file.TemporaryPath()));
      // Dropped without Commit(), as when rendering fails.
    }
    EXPECT_EQ(std::filesystem::exists(target), target == existing);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"existing.raw"});
  }
  EXPECT_EQ(ReadBytes(existing), Bytes("old"));

  for (const std::string& target : {existing, fresh}) {
    OutputFile file(target);
    file.Write("new", 3);
    file.Commit();
    EXPECT_EQ(ReadBytes(target), Bytes("new"));
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"existing.raw", "fresh.raw"}));
  EXPECT_EQ(std::filesystem::status(existing).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

// Where the file system has unnamed files, nothing of a run shows in the directory before
// Commit(): a process killed outright cannot leave a partial file.
TEST(OutputFileTest, AnUnnamedTemporaryFileShowsOnlyOnCommit) {
  TempDir dir;
  const std::string existing = dir.File("existing.raw");
  WriteText(existing, "old");
  {
    OutputFile file(existing);
    if (!file.UsesUnnamedFile()) GTEST_SKIP() << "SKIPPED: this file system has no O_TMPFILE";
    EXPECT_EQ(file.TemporaryPath(), "");
    file.Write("partial", 7);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"existing.raw"});
  }
  EXPECT_EQ(ReadBytes(existing), Bytes("old"));
  for (const char* name : {"existing.raw", "fresh.raw"}) {
    OutputFile file(dir.File(name));
    file.Write("new", 3);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"existing.raw"});
    file.Commit();
    EXPECT_EQ(ReadBytes(dir.File(name)), Bytes("new"));
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"existing.raw", "fresh.raw"}));
}

TEST(OutputFileTest, ALinkStaysALink) {
  TempDir dir;
  const std::string real = dir.File("real.raw");
  const std::string link = dir.File("link.raw");
  WriteText(real, "old");
  std::filesystem::create_symlink(real, link);
  OutputFile file(link);
  file.Write("new", 3);
  file.Commit();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), Bytes("new"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.raw", "real.raw"}));
}

TEST(OutputFileTest, DevicesAreWrittenInPlace) {
  OutputFile file("/dev/null");
  EXPECT_FALSE(file.UsesTemporaryFile());
  file.Write("bytes", 5);
  file.Commit();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(OutputFileTest, AnUnwritableDirectoryIsAnError) {
  TempDir dir;
  EXPECT_THROW(OutputFile(dir.File("no/such/dir/out.raw")), std::runtime_error);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// Where the temporary file has a name, the signals that end a run remove it first; a signal the
// process was started with ignored (a shell script's background job ignores SIGINT) stays
// ignored. Each case runs in a child process, which the signal ends.
TEST(OutputFileTest, SignalsRemoveANamedTemporaryFile) {
  struct Case {
    int signal;
    bool ignored;  // inherited as ignored
  };
  const Case cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << strsignal(c.signal) << (c.ignored ? ", ignored" : ""));
    TempDir dir;
    const std::string target = dir.File("out.raw");
    WriteText(target, "old");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.ignored) ::signal(c.signal, SIG_IGN);
      InstallCleanupHandlers();
      OutputFile file(target, OutputFile::Temporary::kNamed);
      file.Write("partial", 7);
      raise(c.signal);
      // Still here: the signal was ignored. The file is finished as usual.
      file.Write("new", 3);
      file.Commit();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(ReadBytes(target), Bytes("partialnew"));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
      EXPECT_EQ(ReadBytes(target), Bytes("old"));
    }
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.raw"});
  }
}

// Every other signal that ends a process by default removes the temporary files too, of every
// output open at once (the frames and a report).
TEST(OutputFileTest, EverySignalThatEndsTheRunRemovesEveryNamedTemporaryFile) {
  const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,      SIGPIPE,
                         SIGXCPU, SIGPROF, SIGABRT, SIGRTMIN + 2, SIGRTMAX};
  for (const int signal : signals) {
    SCOPED_TRACE(::testing::Message() << "signal " << signal);
    TempDir dir;
    const std::string frames = dir.File("out.raw");
    const std::string report = dir.File("report.csv");
    WriteText(frames, "old");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit noCore{0, 0};  // SIGQUIT, SIGXCPU and SIGABRT would dump core
      setrlimit(RLIMIT_CORE, &noCore);
      InstallCleanupHandlers();
      OutputFile first(frames, OutputFile::Temporary::kNamed);
      OutputFile second(report, OutputFile::Temporary::kNamed);
      first.Write("partial", 7);
      second.Write("partial", 7);
      raise(signal);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(ReadBytes(frames), Bytes("old"));
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.raw"});
  }
}

// A file the user may not write is refused at once, as cp refuses it, though its folder would
// let a rename replace it.
TEST(OutputFileTest, AReadOnlyTargetIsRefused) {
  if (geteuid() == 0)
    GTEST_SKIP() << "SKIPPED: root may write any file (the runner's test runs it as another user)";
  TempDir dir;
  const std::string target = dir.File("kept.raw");
  WriteText(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  EXPECT_THROW(OutputFile{target}, std::runtime_error);
  EXPECT_EQ(ReadBytes(target), Bytes("old"));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"kept.raw"});
}

}  // namespace
}  // namespace velmor::output
