// SPDX-License-Identifier: MIT
#include "tests/support/kernel_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "simd/cpu_levels.h"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmor::testing {
namespace {

// Supplies the kernel tests with CPU levels, random planes, fenced planes and mismatch reports.
// The level list is built once and shared, and lookups hand out pointers into it. Planes take one
// generator draw per buffer byte, so a seed and the order of construction fix their contents. A
// fenced plane copies a plane's rows into its own mapping, and its rows come back as a packed
// vector that the report function can compare with another packed plane.
void FillRandom(uint8_t* p, std::size_t n, std::mt19937& rng) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

}  // namespace

// Levels that cannot run stay in the list with a reason, so their tests show up as skipped. The
// static vector is not changed after it is built, which keeps pointers from FindIsa valid.
const std::vector<Isa>& FasterIsas() {
  static const std::vector<Isa> isas = [] {
    const long cpuFlags = cpu::DetectCpuFlags();
    std::vector<Isa> list;
    for (const cpu::Level& level : cpu::Levels()) {
      if (level.id == cpu::LevelId::kC) continue;
      // All the required bits must be present; a CPU with only some of them does not qualify.
      const bool runs = (cpuFlags & level.required) == level.required;
      list.push_back(
          {level.name, level.required, level.built && runs,
           !level.built ? "this build has no such variant" : (!runs ? "this CPU lacks it" : "")});
    }
    return list;
  }();
  return isas;
}

std::vector<std::string> FasterIsaNames() {
  std::vector<std::string> names;
  for (const Isa& isa : FasterIsas()) names.push_back(isa.name);
  return names;
}

// Returns nullptr for an unknown name, which VELMOR_REQUIRE_ISA turns into a failure.
const Isa* FindIsa(const std::string& name) {
  for (const Isa& isa : FasterIsas()) {
    if (name == isa.name) return &isa;
  }
  return nullptr;
}

Plane::Plane(int rowSizeArg, int heightArg, int pitchArg, int offsetArg, std::mt19937& rng)
    : rowSize(rowSizeArg), height(heightArg), pitch(pitchArg), offset(offsetArg) {
  // The 16 bytes after the last pitch give room to notice writes past the end. Offset 4, pitch 10
  // and height 2 make 4 + 20 + 16 = 40 bytes.
  const std::size_t size = static_cast<std::size_t>(offset) +
                           static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height) + 16;
  bytes.resize(size);
  FillRandom(bytes.data(), bytes.size(), rng);
}

// Fills a whole new buffer and copies the rows back into it. The swap replaces the storage, so
// pointers taken earlier from data() or row() must not be used afterwards.
void Plane::RepaintPadding(std::mt19937& rng) {
  std::vector<uint8_t> fresh(bytes.size());
  FillRandom(fresh.data(), fresh.size(), rng);
  for (int y = 0; y < height; ++y) {
    const std::size_t start = static_cast<std::size_t>(offset) +
                              static_cast<std::size_t>(y) * static_cast<std::size_t>(pitch);
    std::memcpy(fresh.data() + start, bytes.data() + start, static_cast<std::size_t>(rowSize));
  }
  bytes.swap(fresh);
}

std::vector<uint8_t> PackedRows(const Plane& plane) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < plane.height; ++y) {
    const uint8_t* r = plane.data() + static_cast<std::ptrdiff_t>(y) * plane.pitch;
    rows.insert(rows.end(), r, r + plane.rowSize);
  }
  return rows;
}

bool FencesSupported() {
#if defined(__unix__)
  return true;
#else
  return false;
#endif
}

// The pitch equals the row size, so only the last row touches the fence when atEnd is set, and
// only the first row otherwise.
FencedPlane::FencedPlane(const Plane& source, bool atEnd)
    : pitch_(source.rowSize), height_(source.height) {
#if defined(__unix__)
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = static_cast<std::size_t>(pitch_) * static_cast<std::size_t>(height_);
  // Rounds up to whole pages and adds one, so the body is never empty. With 4096-byte pages, 7680
  // bytes give 8192 + 4096 = 12288, and the mapping with both fences takes 20480.
  const std::size_t body = (size + page - 1) / page * page + page;
  mapped_ = body + 2 * page;
  void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<uint8_t*>(m);
  mprotect(base_, page, PROT_NONE);
  mprotect(base_ + page + body, page, PROT_NONE);
  // At the end, the 7680 bytes start at 4096 + 12288 - 7680 = 8704 and stop at 16384, where the
  // fence begins. The slack on the other side is readable, so each placement checks one direction
  // only.
  data_ = atEnd ? base_ + page + body - size : base_ + page;
  const std::vector<uint8_t> rows = PackedRows(source);
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!rows.empty()) std::memcpy(data_, rows.data(), rows.size());
#else
  (void)source;
  (void)atEnd;
  throw std::runtime_error("fenced planes need mmap");
#endif
}

FencedPlane::~FencedPlane() {
#if defined(__unix__)
  // One call releases the fences along with the body, as they belong to the same mapping.
  if (base_) munmap(base_, mapped_);
#endif
}

std::vector<uint8_t> FencedPlane::Rows() const {
  return std::vector<uint8_t>(data_, data_ + static_cast<std::ptrdiff_t>(pitch_) * height_);
}

namespace {

// Marked and plain bytes both take four characters, which keeps the expected and actual lines
// aligned.
std::string HexWindow(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to,
                      std::size_t mark) {
  std::string text;
  char cell[8];
  for (std::size_t i = from; i < to; ++i) {
    std::snprintf(cell, sizeof cell, i == mark ? "[%02x]" : " %02x ", bytes[i]);
    text += cell;
  }
  return text;
}

}  // namespace

std::string DescribeMismatch(const std::string& kernel, const std::string& level,
                             const std::string& geometry, const OutputLayout& layout,
                             const std::vector<uint8_t>& expected,
                             const std::vector<uint8_t>& actual) {
  if (expected == actual) return "";
  std::string text = kernel + " at level " + level + " differs from c (" + geometry + "): ";
  // Has to come before the scan, which reads both buffers at the same index.
  if (expected.size() != actual.size()) {
    return text + "buffers of " + std::to_string(expected.size()) + " and " +
           std::to_string(actual.size()) + " bytes";
  }
  // Needs no bound: the sizes match and the contents differ, so a mismatch is found before the
  // end.
  std::size_t first = 0;
  while (expected[first] == actual[first]) ++first;
  // Signed and relative to row 0, so bytes ahead of it are negative. With offset 2 and pitch 8,
  // buffer byte 13 becomes position 11, which is row 1, byte 3.
  const long position = static_cast<long>(first) - layout.offset;
  const long row = position >= 0 && layout.pitch > 0 ? position / layout.pitch : -1;
  const long byte = row >= 0 ? position % layout.pitch : position;
  if (position < 0) {
    text += "byte " + std::to_string(-position) + " before row 0";
  } else if (row >= layout.height) {
    text += "byte " + std::to_string(position - static_cast<long>(layout.height) * layout.pitch) +
            " after the last row";
  } else if (byte >= layout.rowSize) {
    text += "row " + std::to_string(row) + ", padding byte " + std::to_string(byte);
  } else {
    text += "row " + std::to_string(row) + ", byte " + std::to_string(byte);
  }
  // A window of 16 bytes from the even byte at or before 4 ahead of the mismatch.
  const std::size_t from = first >= 4 ? (first - 4) & ~std::size_t{1} : 0;
  // Cut at the buffer's end: a mismatch at 27 of 28 bytes shows 22 to 27.
  const std::size_t to = std::min(from + 16, expected.size());
  text += " (buffer offset " + std::to_string(first) + "); bytes from offset " +
          std::to_string(from) + ":\n  expected:" + HexWindow(expected, from, to, first) +
          "\n  actual:  " + HexWindow(actual, from, to, first);
  return text;
}

// Takes the layout from expected alone, so both planes must share the same geometry.
std::string DescribeMismatch(const std::string& kernel, const std::string& level,
                             const std::string& geometry, const Plane& expected,
                             const Plane& actual) {
  return DescribeMismatch(kernel, level, geometry,
                          {expected.rowSize, expected.height, expected.pitch, expected.offset},
                          expected.bytes, actual.bytes);
}

}  // namespace velmor::testing
