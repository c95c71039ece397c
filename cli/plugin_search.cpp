// SPDX-License-Identifier: MIT
#include "cli/plugin_search.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "host/platform/windows_text.h"
#endif

namespace velmor::cli {

#if defined(_WIN32)

// A shipped runner looks only where it says: VELMOR_PLUGIN, else beside velmor-run.exe.
std::string DefaultPluginPath() {
  // With no buffer the call returns the size needed, counting the ending null. An unset variable
  // gives 0 and an empty one 1, so both fall through to the search beside the executable.
  const DWORD needed = GetEnvironmentVariableW(L"VELMOR_PLUGIN", nullptr, 0);
  if (needed > 1) {
    std::wstring value(needed, L'\0');
    // This second call returns the length without the null, so the resize trims it: for a
    // 10-character value, needed is 11 and the string ends up 10 long.
    value.resize(GetEnvironmentVariableW(L"VELMOR_PLUGIN", value.data(), needed));
    const std::string named = host::platform::Utf8FromWide(value);
    const DWORD found = GetFileAttributesW(host::platform::WindowsPath(value).c_str());
    if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_DIRECTORY)) {
      throw std::runtime_error("cannot find the Velmor plug-in: VELMOR_PLUGIN names '" + named +
                               "', which is not a file");
    }
    return named;
  }
  // GetModuleFileNameW cuts a path that does not fit and returns the buffer's size. A length equal
  // to the size therefore means the path may be cut, and the loop retries with twice the room, 260
  // then 520 characters.
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (length == 0) throw std::runtime_error("cannot find the runner's own folder");
    if (length < exe.size()) {
      exe.resize(length);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  // The + 1 keeps the separator. Without one, npos + 1 wraps to 0 and the bare file name is left.
  const std::wstring beside = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"Velmor.dll";
  const DWORD attributes = GetFileAttributesW(host::platform::WindowsPath(beside).c_str());
  const std::string name = host::platform::Utf8FromWide(beside);
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return name;
  }
  throw std::runtime_error("cannot find the Velmor plug-in (looked for " + name +
                           "); put Velmor.dll beside velmor-run.exe, set VELMOR_PLUGIN to its "
                           "path or give one with --plugin");
}

#else

namespace {

std::filesystem::path ExecutableDirectory() {
  std::error_code error;
  // With an error code passed in, a failed read does not throw; the empty path returned then tells
  // DefaultPluginPath that the folder is unknown.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

// VELMOR_PLUGIN, else places relative to the runner itself, so an installed tree or a build
// tree works wherever it is moved: beside it, the installed layout (bin/ and lib/velmor/, say)
// and the build tree's (cli/ and plugin/). No absolute path is compiled in.
std::string DefaultPluginPath() {
  std::error_code error;
  // An empty value counts as unset. A named file that is missing ends the search with an error
  // instead of falling back to another plug-in.
  if (const char* named = std::getenv("VELMOR_PLUGIN"); named != nullptr && *named != '\0') {
    if (!std::filesystem::is_regular_file(named, error)) {
      throw std::runtime_error(
          std::string("cannot find the Velmor plug-in: VELMOR_PLUGIN names '") + named +
          "', which is not a file");
    }
    return named;
  }
  const std::filesystem::path dir = ExecutableDirectory();
  if (dir.empty()) {
    throw std::runtime_error(
        "cannot find the Velmor plug-in: the runner's own folder is unknown (no /proc/self/exe); "
        "set VELMOR_PLUGIN to its path or give one with --plugin");
  }
  std::string looked;
  // The order is the priority: the first regular file wins, and looked collects the misses for the
  // final message.
  for (const char* relative : {".", VELMOR_INSTALLED_PLUGIN_DIR, VELMOR_BUILT_PLUGIN_DIR}) {
    // Folding "." and ".." in the text keeps the result and the message readable:
    // /opt/bin/./Velmor.so becomes /opt/bin/Velmor.so.
    const std::filesystem::path candidate = (dir / relative / "Velmor.so").lexically_normal();
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  throw std::runtime_error("cannot find the Velmor plug-in (looked for " + looked +
                           "); set VELMOR_PLUGIN to its path or give one with --plugin");
}

#endif

}  // namespace velmor::cli
