// SPDX-License-Identifier: MIT
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace velmor::testing {

// A default setup leaves the child the caller's standard input and captures both of its output
// streams.
ProcessResult RunProcess(const std::vector<std::string>& args) {
  return RunProcess(args, ProcessSetup{});
}

// Forks, wires up and execs the child, drains its pipes until both end, then reaps it. Setup
// failures inside the child come back as exit codes: 126 for a redirection that failed, 127 for a
// program that could not be started.
ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessSetup& setup) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!setup.stdinPath.empty()) {
      const int fd = open(setup.stdinPath.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(126);
      close(fd);
    }
    if (!setup.stdoutPath.empty()) {
      const int fd = open(setup.stdoutPath.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
      close(fd);
    } else {
      dup2(outPipe[1], STDOUT_FILENO);
    }
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // Comes after the redirections, so it wins over them; result.out then stays empty.
    if (setup.closeStdout) close(STDOUT_FILENO);
    // putenv keeps the pointer itself, which is fine here because setup outlives the exec.
    for (const std::string& setting : setup.env) putenv(const_cast<char*>(setting.c_str()));
    // Ignored signals stay ignored across exec, unlike handlers.
    for (const int signal : setup.ignoreSignals) ::signal(signal, SIG_IGN);
    if (setup.addressSpaceLimit > 0) {
      const rlimit limit{static_cast<rlim_t>(setup.addressSpaceLimit),
                         static_cast<rlim_t>(setup.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers that fork copied from the parent.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // not finish.
  close(outPipe[1]);
  close(errPipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are watched together, since a child blocked on one full pipe would hang if the
  // parent waited on the other.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe keeps its slot and its pairing with
        // sinks.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A child that exits with 3 gives exitCode 3 and signal 0; one killed by signal 9 gives -1 and
  // 9.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the break, so "a\n\nb\n" gives "a", "" and "b", with no empty line at the end.
    start = end + 1;
  }
  return lines;
}

}  // namespace velmor::testing
