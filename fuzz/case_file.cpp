// SPDX-License-Identifier: MIT
#include "fuzz/case_file.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/clip.h"

namespace velmor::fuzz {
namespace {

// Gives the fuzz cases a private directory for their input files and the checks they share. The
// directory is made at the first request for a path and reused by later calls, so writing to the
// same name replaces the earlier contents.
const std::string& CaseDirectory() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  // Registered after dir is built: exit work runs in reverse order, so the handler still finds the
  // string alive.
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

host::EnvironmentOptions GuardedCaseOptions() {
  host::EnvironmentOptions options;
  options.poison = true;
  options.guard = host::GuardMode::kCanary;
  return options;
}

std::string UnnamedSourceError(const AvisynthError& error, const char* source) {
  // Only the start is compared; a null message counts as a finding.
  if (error.msg && std::strncmp(error.msg, source, std::strlen(source)) == 0) return "";
  return std::string("an error that does not name ") + source + ": " +
         (error.msg ? error.msg : "(none)");
}

std::string LeakedClips(int clipsBefore) {
  const int leaked = host::LiveClips() - clipsBefore;
  if (leaked == 0) return "";
  return std::to_string(leaked) + " clips outlived the environment";
}

}  // namespace velmor::fuzz
