// SPDX-License-Identifier: MIT
// Where velmor-run finds the project's own plug-in when no --plugin is given.
#pragma once

#include <string>

namespace velmor::cli {

// The file the environment variable VELMOR_PLUGIN names, else (Linux) Velmor.so beside the
// executable, in the installed lib/velmor/ or in the build tree's plugin/, each relative to the
// executable; (Windows) Velmor.dll beside the executable, nowhere else. Throws
// std::runtime_error naming the places looked at when there is none.
std::string DefaultPluginPath();

}  // namespace velmor::cli
