// Where velmor-run finds the project's own plug-in when no --plugin is given.
#pragma once

#include <string>

namespace velmor::cli {

// Velmor.so (Velmor.dll on Windows) next to the executable, else the one the build produced.
// Throws std::runtime_error naming both places when neither exists.
std::string DefaultPluginPath();

}  // namespace velmor::cli
