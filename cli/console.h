// SPDX-License-Identifier: MIT
// The runner's command line and its one-line messages, in UTF-8 on every platform.
#pragma once

#include <string>
#include <vector>

namespace velmor::cli {

// The arguments after the program name, as UTF-8. Windows: read as UTF-16 from the system
// (GetCommandLineW), so no name passes through the ANSI code page; elsewhere argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Writes one line (a newline is added) to standard error. Windows: to a console as UTF-16
// (WriteConsoleW), so every name shows as typed whatever the console's code page; to a file or
// pipe as UTF-8 bytes. Elsewhere the bytes as they are.
void WriteErrorLine(const std::string& line);

}  // namespace velmor::cli
