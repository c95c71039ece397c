// Runs a program to completion with fork/exec and collects its exit status and output.
#pragma once

#include <string>
#include <vector>

namespace velmor::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// args[0] is the program path; no shell is involved.
ProcessResult RunProcess(const std::vector<std::string>& args);

// The lines of text, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

}  // namespace velmor::testing
