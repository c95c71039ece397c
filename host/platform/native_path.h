// SPDX-License-Identifier: MIT
// Paths travel through the host and the runner as UTF-8 strings; this turns one into the path
// the operating system takes. On Windows that is UTF-16 (the long "\\?\" form where the name is
// too long for the classic calls), so no name is ever read through the ANSI code page; elsewhere
// the bytes are the name.
#pragma once

#include <filesystem>
#include <string>

#if defined(_WIN32)
#include "host/platform/windows_text.h"
#endif

namespace velmor::host {

// Throws std::runtime_error when, on Windows, the name is not UTF-8 text.
inline std::filesystem::path NativePath(const std::string& utf8) {
#if defined(_WIN32)
  return std::filesystem::path(platform::WindowsPath(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

}  // namespace velmor::host
