// SPDX-License-Identifier: MIT
// The recent-frames store of the sources: the oldest frame goes first, a lookup does not reorder,
// and a smaller capacity lets go of the oldest at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/sources/recent_frames.h"

namespace velmor::testing {
namespace {

using Store = host::RecentFrames<std::shared_ptr<const int>>;

std::vector<int> Held(const Store& store, int highest) {
  std::vector<int> held;
  for (int n = 0; n <= highest; ++n)
    if (const auto item = store.Find(n)) {
      EXPECT_EQ(*item, n * 10) << "frame " << n << " holds another frame's item";
      held.push_back(n);
    }
  return held;
}

TEST(RecentFramesTest, KeepsTheLatestUpToItsCapacity) {
  struct Case {
    std::size_t capacity;
    std::vector<int> remembered;  // in this order, each looked up once after it is stored
    std::size_t shrinkTo;         // 0: no change
    std::vector<int> held;
  };
  const Case cases[] = {
      {3, {0, 1, 2}, 0, {0, 1, 2}},
      {3, {0, 1, 2, 3, 4}, 0, {2, 3, 4}},
      {3, {4, 0, 2, 1}, 0, {0, 1, 2}},  // the order stored in, not the frame numbers
      {8, {0, 1, 2, 3, 4, 5}, 2, {4, 5}},
      {2, {0, 1, 2}, 5, {1, 2}},
      {0, {0, 1}, 0, {1}},  // at least one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    Store store(c.capacity);
    for (int n : c.remembered) {
      store.Remember(n, std::make_shared<const int>(n * 10));
      EXPECT_TRUE(store.Find(n));
    }
    if (c.shrinkTo) store.SetCapacity(c.shrinkTo);
    EXPECT_EQ(Held(store, 10), c.held);
    EXPECT_EQ(store.Size(), c.held.size());
  }
  Store store(2);
  store.Remember(1, std::make_shared<const int>(10));
  store.Clear();
  EXPECT_FALSE(store.Find(1));
}

}  // namespace
}  // namespace velmor::testing
