// SPDX-License-Identifier: MIT
// gtest glue for the kernel tests: a test parameterised by CPU level skips, with a message, on a
// CPU that lacks the level; a slot the level leaves scalar is said so and not compared with
// itself; a mismatch fails with the report of DescribeMismatch.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/kernel_support.h"

#define VELMOR_REQUIRE_ISA(isaName, isaOut)                                   \
  const ::velmor::testing::Isa* isaOut = ::velmor::testing::FindIsa(isaName); \
  ASSERT_NE(isaOut, nullptr) << "unknown instruction set " << (isaName);      \
  if (!isaOut->available) GTEST_SKIP() << (isaName) << " variant not run: " << isaOut->whyNot

#define VELMOR_ASSERT_SAME_BYTES(report)                 \
  do {                                                   \
    const std::string velmorReport_ = (report);          \
    ASSERT_TRUE(velmorReport_.empty()) << velmorReport_; \
  } while (false)

#define VELMOR_SKIP_IF_ALL_SCALAR(compared, level) \
  if ((compared) == 0) GTEST_SKIP() << "every slot at level " << (level) << " is the scalar one"

namespace velmor::testing {

inline std::string IsaParamName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// Whether the level's table holds a variant of its own in a slot, rather than the scalar one.
template <typename Fn>
bool OverridesSlot(Fn variant, Fn scalar, const std::string& kernel, const std::string& level) {
  if (variant != scalar) return true;
  ::testing::Test::RecordProperty(kernel + "@" + level, "scalar slot, not compared");
  std::printf("note: %s at level %s is the scalar kernel; not compared with itself\n",
              kernel.c_str(), level.c_str());
  return false;
}

}  // namespace velmor::testing
