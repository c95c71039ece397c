#include "cli/plugin_search.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace velmor::cli {
namespace {

#if defined(_WIN32)
constexpr const char* kPluginFile = "Velmor.dll";
#else
constexpr const char* kPluginFile = "Velmor.so";
#endif

std::filesystem::path ExecutableDirectory() {
#if defined(_WIN32)
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::string(buffer, length)).parent_path();
#else
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
#endif
}

}  // namespace

std::string DefaultPluginPath() {
  std::error_code error;
  std::string looked;
  const std::filesystem::path dir = ExecutableDirectory();
  if (!dir.empty()) {
    const std::filesystem::path beside = dir / kPluginFile;
    if (std::filesystem::is_regular_file(beside, error)) return beside.string();
    looked = beside.string() + " and ";
  }
  const std::filesystem::path built = VELMOR_BUILT_PLUGIN_PATH;
  if (std::filesystem::is_regular_file(built, error)) return built.string();
  throw std::runtime_error("cannot find the Velmor plug-in (looked for " + looked + built.string() +
                           "); give one with --plugin");
}

}  // namespace velmor::cli
