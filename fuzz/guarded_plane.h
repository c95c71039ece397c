// SPDX-License-Identifier: MIT
// A plane for running one kernel on: rows of rowSize bytes, pitch bytes apart, in a mapping that
// ends with a page the process may not touch. Every byte that is not part of a row (the pitch
// padding, a guard before the first row and, unless flush, after the last) holds a canary laid
// by position. Flush: pitch is the row size and the last row ends right at the forbidden page,
// so a read or write past it faults; otherwise the first row starts startOffset bytes past a
// 64-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::fuzz {

class GuardedPlane {
 public:
  GuardedPlane(int rowSize, int height, int pitch, int startOffset, bool flush);
  ~GuardedPlane();
  GuardedPlane(const GuardedPlane&) = delete;
  GuardedPlane& operator=(const GuardedPlane&) = delete;

  uint8_t* Row(int y) { return rows_ + static_cast<std::ptrdiff_t>(y) * pitch_; }
  const uint8_t* Row(int y) const { return rows_ + static_cast<std::ptrdiff_t>(y) * pitch_; }
  std::ptrdiff_t Pitch() const { return pitch_; }
  int RowSize() const { return rowSize_; }
  int Height() const { return height_; }

  // Fills the rows from packed bytes (rowSize x height of them).
  void SetRows(const std::vector<uint8_t>& packed);
  std::vector<uint8_t> Rows() const;

  // Where a canary byte was overwritten ("row 2, 1 byte past its end", ...), or "".
  std::string Damage() const;

 private:
  bool InRow(std::size_t i) const;

  uint8_t* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  uint8_t* begin_ = nullptr;  // first canary byte
  std::size_t extent_ = 0;    // bytes from begin_ to the forbidden page
  uint8_t* rows_ = nullptr;
  std::ptrdiff_t pitch_;
  int rowSize_, height_;
};

}  // namespace velmor::fuzz
