// gtest glue for the kernel tests: a test parameterised by instruction set name skips, with a
// message, on a CPU that lacks the set.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/kernel_support.h"

#define VELMOR_REQUIRE_ISA(isaName, isaOut)                                   \
  const ::velmor::testing::Isa* isaOut = ::velmor::testing::FindIsa(isaName); \
  ASSERT_NE(isaOut, nullptr) << "unknown instruction set " << (isaName);      \
  if (!isaOut->available) GTEST_SKIP() << (isaName) << " variant not run: " << isaOut->whyNot

namespace velmor::testing {

inline std::string IsaParamName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace velmor::testing
