// SPDX-License-Identifier: MIT
// Shared helpers for the kernel tests: the CPU levels to try (simd/cpu_levels.h), seeded random
// planes with pitch padding, planes fenced by inaccessible pages to catch reads outside the rows,
// and a report of where two outputs first differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmor::testing {

struct Isa {
  const char* name;    // as the kernel tables name themselves
  long flags;          // host CPU flags that select it
  bool available;      // built, and this CPU runs it
  const char* whyNot;  // when not available: what is missing
};

// The levels above the scalar one, in order; each names whether this machine can run it.
const std::vector<Isa>& FasterIsas();
const Isa* FindIsa(const std::string& name);
// Their names, for parameterised tests.
std::vector<std::string> FasterIsaNames();

// A plane of height rows of rowSize bytes, each row pitch bytes apart, starting offset bytes into
// its buffer; every byte of the buffer (padding included) is random.
struct Plane {
  Plane(int rowSizeArg, int heightArg, int pitchArg, int offsetArg, std::mt19937& rng);

  uint8_t* data() { return bytes.data() + offset; }
  const uint8_t* data() const { return bytes.data() + offset; }
  uint8_t* row(int y) { return data() + static_cast<std::ptrdiff_t>(y) * pitch; }
  // Gives every byte outside the rows new random values.
  void RepaintPadding(std::mt19937& rng);

  int rowSize;
  int height;
  int pitch;
  int offset;
  std::vector<uint8_t> bytes;
};

// Rows of rowSize bytes packed with no padding, with an inaccessible page right after the last
// byte (atEnd) or right before the first one; the bytes are copied from a plane.
class FencedPlane {
 public:
  FencedPlane(const Plane& source, bool atEnd);
  ~FencedPlane();
  FencedPlane(const FencedPlane&) = delete;
  FencedPlane& operator=(const FencedPlane&) = delete;

  uint8_t* data() { return data_; }
  int pitch() const { return pitch_; }
  // The rows as a packed vector, for comparison.
  std::vector<uint8_t> Rows() const;

 private:
  uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  int pitch_ = 0;
  int height_ = 0;
};

bool FencesSupported();

// The rows of a plane packed, without padding.
std::vector<uint8_t> PackedRows(const Plane& plane);

// Where a kernel's output (actual) first differs from the scalar one's (expected): both buffers
// hold rows pitch bytes apart from offset. Empty when they are equal; otherwise one paragraph
// naming the kernel, the level, the geometry, the first differing row and byte (or the padding
// or bytes outside the rows it fell in), and a hex window of expected against actual around it.
struct OutputLayout {
  int rowSize;
  int height;
  int pitch;
  int offset;  // of row 0 in the buffers
};
std::string DescribeMismatch(const std::string& kernel, const std::string& level,
                             const std::string& geometry, const OutputLayout& layout,
                             const std::vector<uint8_t>& expected,
                             const std::vector<uint8_t>& actual);
// The same for a plane: its whole buffer, padding included.
std::string DescribeMismatch(const std::string& kernel, const std::string& level,
                             const std::string& geometry, const Plane& expected,
                             const Plane& actual);

}  // namespace velmor::testing
