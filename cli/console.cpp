// SPDX-License-Identifier: MIT
#include "cli/console.h"

#include <cstdio>

namespace velmor::cli {

// Copies the arguments from argv[1] on, so argc must be at least 1, and prints newline-ended error
// lines.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void WriteErrorLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace velmor::cli
