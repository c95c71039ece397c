// SPDX-License-Identifier: MIT
// The checked-in frame references (tests/references/*.txt): one line per frame, the frame
// number and the FNV-1a 64 hash (offset basis 0xcbf29ce484222325, prime 0x100000001b3) of the
// frame's rows, row size bytes each, top to bottom, in hex; lines starting with # are comments.
// tests/filters/reference_test.cpp writes and checks them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmor::testing {

inline uint64_t Fnv1a64(const uint8_t* data, std::size_t size) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3u;
  }
  return hash;
}

// A reference's line for frame n.
inline std::string ReferenceLine(std::size_t n, const uint8_t* frame, std::size_t size) {
  char line[64];
  std::snprintf(line, sizeof line, "%zu %016llx", n,
                static_cast<unsigned long long>(Fnv1a64(frame, size)));
  return line;
}

// The lines of packed frames of frameSize bytes each.
inline std::vector<std::string> ReferenceLines(const std::vector<unsigned char>& frames,
                                               std::size_t frameSize) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at + frameSize <= frames.size(); at += frameSize) {
    lines.push_back(ReferenceLine(at / frameSize, frames.data() + at, frameSize));
  }
  return lines;
}

inline std::filesystem::path ReferencePath(const std::string& name) {
  return std::filesystem::path(VELMOR_SOURCE_DIR) / "tests" / "references" / (name + ".txt");
}

// The frame lines of tests/references/<name>.txt; none when there is no such file.
inline std::vector<std::string> ReadReference(const std::string& name) {
  std::ifstream in(ReferencePath(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

}  // namespace velmor::testing
