// SPDX-License-Identifier: MIT
// Where velmor-run finds the project's own plug-in when no --plugin is given.
#pragma once

#include <string>

namespace velmor::cli {

// Velmor.so next to the executable, else the one the build produced. Windows: the file the
// environment variable VELMOR_PLUGIN names, else Velmor.dll next to the executable, nowhere else.
// Throws std::runtime_error naming the places looked at when there is none.
std::string DefaultPluginPath();

}  // namespace velmor::cli
