// SPDX-License-Identifier: MIT
// The few frames a source served or decoded last, by frame number: a repeated or backward request
// for one of them costs nothing. The oldest goes first once the capacity is reached; a lookup does
// not change the order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

namespace velmor::host {

// Item: a handle that is empty when default-made (PVideoFrame, std::shared_ptr).
template <typename Item>
class RecentFrames {
 public:
  explicit RecentFrames(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Frame n, or an empty handle.
  Item Find(int n) const {
    for (const auto& [number, item] : items_)
      if (number == n) return item;
    return Item{};
  }

  void Remember(int n, Item item) {
    while (items_.size() >= capacity_) items_.pop_front();
    items_.emplace_back(n, std::move(item));
  }

  void Clear() { items_.clear(); }

  std::size_t Capacity() const { return capacity_; }
  // At least one; the oldest frames beyond a smaller capacity go at once.
  void SetCapacity(std::size_t capacity) {
    capacity_ = std::max<std::size_t>(capacity, 1);
    while (items_.size() > capacity_) items_.pop_front();
  }
  std::size_t Size() const { return items_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::pair<int, Item>> items_;  // oldest first
};

}  // namespace velmor::host
