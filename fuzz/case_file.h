// Files the source cases write their inputs to: one directory per process under the system's
// temporary directory, removed when the process ends normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::fuzz {

// The path of a file of this name in the process's case directory.
std::string CaseFile(const std::string& name);

void WriteCaseFile(const std::string& path, const uint8_t* data, std::size_t size);

}  // namespace velmor::fuzz
