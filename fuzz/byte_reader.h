// SPDX-License-Identifier: MIT
// Reads fuzz bytes as small numbers; past the end every read gives 0, so any input is usable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }

  // What is left, for pixel contents or a file.
  const uint8_t* Rest() const { return data_ + pos_; }
  std::size_t Remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace velmor::fuzz
