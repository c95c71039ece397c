// SPDX-License-Identifier: MIT
// What velmor-run --version prints: the version and what this build holds.
#pragma once

#include <string>

namespace velmor::cli {

// Lines, each ending in a newline: "velmor-run VERSION", whether video files work (with the
// FFmpeg libraries' versions in use) and the CPU levels built and those this CPU runs.
std::string VersionText();

}  // namespace velmor::cli
