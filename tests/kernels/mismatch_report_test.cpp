// SPDX-License-Identifier: MIT
// The kernel tests' mismatch report names where two outputs part: the row and byte, or the
// padding or the bytes outside the rows, with a hex window of both.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/kernel_support.h"

namespace velmor::testing {
namespace {

TEST(MismatchReport, NamesTheFirstDifferingRowAndByte) {
  struct Case {
    int changed;  // buffer offset of the one byte that differs
    const char* where;
  };
  // Rows of 6 bytes, pitch 8, starting 2 bytes into a buffer of 2 + 3 * 8 + 2 bytes.
  const Case cases[] = {{2 + 8 + 3, "row 1, byte 3 "},
                        {2 + 16 + 7, "row 2, padding byte 7"},
                        {0, "byte 2 before row 0"},
                        {27, "byte 1 after the last row"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> expected(28, 0x11);
    std::vector<uint8_t> actual = expected;
    actual[static_cast<std::size_t>(c.changed)] = 0xEE;
    const std::string report =
        DescribeMismatch("masked_mix_yuy2", "avx2", "rowSize 6", {6, 3, 8, 2}, expected, actual);
    EXPECT_NE(report.find("masked_mix_yuy2 at level avx2 differs from c (rowSize 6)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(c.where), std::string::npos) << report;
    EXPECT_NE(report.find("[11]"), std::string::npos) << report;
    EXPECT_NE(report.find("[ee]"), std::string::npos) << report;
  }
  const std::vector<uint8_t> same(28, 0x11);
  EXPECT_EQ(DescribeMismatch("k", "sse2", "g", {6, 3, 8, 2}, same, same), "");
}

}  // namespace
}  // namespace velmor::testing
