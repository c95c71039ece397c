// SPDX-License-Identifier: MIT
// Loading a plug-in DLL on Windows by its full path, and saying in words why a load failed.
// Windows only.
#pragma once

#include <string>

namespace velmor::host::platform {

// Loads the DLL at path (UTF-8; a relative path is taken from the current folder, never searched
// for) with LOAD_WITH_ALTERED_SEARCH_PATH, so the DLLs it imports are looked for beside it first.
// On failure returns null and sets error to "cannot load 'PATH': REASON", where the reason is
// the system's message plus what is wrong with the file: missing, not a DLL, a 64-bit DLL, or
// the DLLs it needs that are nowhere to be found.
void* LoadDll(const std::string& path, std::string& error);

}  // namespace velmor::host::platform
