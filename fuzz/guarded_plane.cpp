// SPDX-License-Identifier: MIT
#include "fuzz/guarded_plane.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace velmor::fuzz {
namespace {

// Places a plane's rows between known canary bytes and directly before an inaccessible page, so
// that stray writes can be found afterwards and an access beyond the mapping's usable part faults
// at once. The constructor fixes the layout and fills it with the pattern; rows are then copied in
// and out packed, without padding. The damage check compares what lies outside the rows with the
// same pattern, so both must count from begin_.
constexpr uint8_t kCanary[8] = {0xC7, 0x3B, 0x96, 0x1E, 0xE4, 0x69, 0xD2, 0x0B};
constexpr std::size_t kLead = 64;  // canary before the first row, on top of the start offset

uint8_t CanaryAt(std::size_t i) {
  return kCanary[i & 7];
}

}  // namespace

GuardedPlane::GuardedPlane(int rowSize, int height, int pitch, int startOffset, bool flush)
    : pitch_(flush ? rowSize : pitch), rowSize_(rowSize), height_(height) {
  const std::size_t row = static_cast<std::size_t>(rowSize);
  // The last row counts without its padding: height 3, pitch 80 and row size 70 give 2 * 80 + 70 =
  // 230.
  const std::size_t body =
      height > 0 ? static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(pitch_) + row
                 : 0;
  // The first row sits startOffset past a 64-byte boundary, counting back from the page end.
  const std::size_t tail =
      flush ? 0 : 64 + (64 - (body + static_cast<std::size_t>(startOffset)) % 64) % 64;
  // With body 230 and start offset 3 the tail is 87 and the extent 384, a multiple of 64. As the
  // page end is aligned too, begin_ is aligned and the rows start 3 past a boundary.
  extent_ = kLead + static_cast<std::size_t>(startOffset) + body + tail;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t usable = (extent_ + page - 1) / page * page;
  mapped_ = usable + page;
  void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<uint8_t*>(m);
  if (mprotect(mapping_ + usable, page, PROT_NONE) != 0) {
    // The destructor does not run when a constructor throws, so the mapping must be released here.
    munmap(mapping_, mapped_);
    throw std::bad_alloc();
  }
  // Counts back from the inaccessible page; with flush there is no tail, so the last row ends
  // exactly at it.
  begin_ = mapping_ + usable - extent_;
  rows_ = begin_ + kLead + static_cast<std::size_t>(startOffset);
  for (std::size_t i = 0; i < extent_; ++i) begin_[i] = CanaryAt(i);
}

GuardedPlane::~GuardedPlane() {
  munmap(mapping_, mapped_);
}

// packed must hold at least rowSize * height bytes; the padding between rows keeps its canary.
void GuardedPlane::SetRows(const std::vector<uint8_t>& packed) {
  for (int y = 0; y < height_; ++y) {
    std::memcpy(Row(y),
                packed.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowSize_),
                static_cast<std::size_t>(rowSize_));
  }
}

std::vector<uint8_t> GuardedPlane::Rows() const {
  std::vector<uint8_t> packed;
  packed.reserve(static_cast<std::size_t>(rowSize_) * static_cast<std::size_t>(height_));
  for (int y = 0; y < height_; ++y) packed.insert(packed.end(), Row(y), Row(y) + rowSize_);
  return packed;
}

bool GuardedPlane::InRow(std::size_t i) const {
  const std::size_t first = static_cast<std::size_t>(rows_ - begin_);
  if (i < first || height_ == 0) return false;
  const std::size_t y = (i - first) / static_cast<std::size_t>(pitch_ > 0 ? pitch_ : 1);
  // The remainder tells row from padding: with pitch 80 and row size 70, column 75 is padding. The
  // substitute divisor 1 avoids dividing by zero before the pitch check.
  const std::size_t x = (i - first) % static_cast<std::size_t>(pitch_ > 0 ? pitch_ : 1);
  if (pitch_ == 0) return false;
  return y < static_cast<std::size_t>(height_) && x < static_cast<std::size_t>(rowSize_);
}

std::string GuardedPlane::Damage() const {
  const std::size_t first = static_cast<std::size_t>(rows_ - begin_);
  const std::size_t pitch = static_cast<std::size_t>(pitch_);
  const std::size_t row = static_cast<std::size_t>(rowSize_);
  const std::size_t lastRowEnd = first + static_cast<std::size_t>(height_ - 1) * pitch + row;
  for (std::size_t i = 0; i < extent_; ++i) {
    if (InRow(i) || begin_[i] == CanaryAt(i)) continue;
    if (i < first) return std::to_string(first - i) + " bytes before the first row";
    const std::size_t y = (i - first) / pitch;
    if (y < static_cast<std::size_t>(height_)) {
      // Counted from one: column 75 of a 70-byte row is 6 bytes past its end. The scan stops at
      // the lowest damaged index.
      return "row " + std::to_string(y) + ", " + std::to_string((i - first) % pitch - row + 1) +
             " bytes past its end";
    }
    return std::to_string(i - lastRowEnd + 1) + " bytes past the end of the last row";
  }
  return "";
}

}  // namespace velmor::fuzz
