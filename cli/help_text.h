// SPDX-License-Identifier: MIT
// What velmor-run --help prints after its usage line: every option, the script functions, the
// environment and the exit codes, for the build it is (a build without FFmpeg says what it
// lacks).
#pragma once

#include <string>

namespace velmor::cli {

std::string HelpText();

}  // namespace velmor::cli
