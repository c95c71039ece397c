#include "fuzz/case_file.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmor::fuzz {
namespace {

const std::string& CaseDirectory() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  static const bool removedAtExit = [] {
    return std::atexit([] { std::filesystem::remove_all(CaseDirectory()); }) == 0;
  }();
  (void)removedAtExit;
  return dir;
}

}  // namespace

std::string CaseFile(const std::string& name) {
  return CaseDirectory() + "/" + name;
}

void WriteCaseFile(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace velmor::fuzz
