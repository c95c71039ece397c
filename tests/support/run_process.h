// SPDX-License-Identifier: MIT
// Runs a program to completion with fork/exec and collects its exit status and output.
#pragma once

#include <string>
#include <vector>

namespace velmor::testing {

struct ProcessResult {
  int exitCode = -1;   // -1 when the process did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  long maxRssKiB = 0;  // the most memory it held at once (resident set)
  std::string out;
  std::string err;
};

// How the child starts, beyond its arguments.
struct ProcessSetup {
  std::string stdinPath;           // empty: the test's own standard input
  std::string stdoutPath;          // empty: a pipe read into out; else opened for appending
  bool closeStdout = false;        // the child starts with standard output closed
  std::vector<std::string> env;    // NAME=VALUE settings added to the child's environment
  std::vector<int> ignoreSignals;  // started with these ignored, as a shell's background job
  long addressSpaceLimit = 0;      // bytes (RLIMIT_AS); 0: none
};

// args[0] is the program path; no shell is involved.
ProcessResult RunProcess(const std::vector<std::string>& args);
ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessSetup& setup);

// The lines of text, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

}  // namespace velmor::testing
