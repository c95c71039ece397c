// SPDX-License-Identifier: MIT
// The test-mode options the host reads from the process environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/environment.h"
#include "tests/support/scoped_variable.h"

namespace velmor::host {
namespace {

using velmor::testing::ScopedVariable;

// Each option row or local case holds variable values and what reading them must give. The tests
// place those values in the process environment through scoped variables, then call the same
// static reader, which either returns an options object or throws std::invalid_argument. The
// variables must be in place before that call, since the reader takes no parameters. Accepted
// values are compared field by field where a result is expected, and the CPU and index cache tests
// also compare the whole text of a refusal.
struct OptionCase {
  const char* poison;  // null: unset
  const char* guard;
  const char* offset;
  bool valid;
  bool poisonOn;
  unsigned char poisonValue;
  GuardMode guardMode;
  int frameOffset;
};

class EnvironmentOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EnvironmentOptionsTest, ReadsTheTestModeVariables) {
  const OptionCase& c = GetParam();
  ScopedVariable poison("VELMOR_POISON", c.poison);
  ScopedVariable guard("VELMOR_GUARD", c.guard);
  ScopedVariable offset("VELMOR_FRAME_OFFSET", c.offset);
  if (!c.valid) {
    EXPECT_THROW(EnvironmentOptions::FromProcessEnvironment(), std::invalid_argument);
    return;
  }
  const EnvironmentOptions options = EnvironmentOptions::FromProcessEnvironment();
  EXPECT_EQ(options.poison, c.poisonOn);
  // The value is compared only when poisoning is on; rows with it off carry a 0 that is not
  // checked.
  if (c.poisonOn) {
    EXPECT_EQ(options.poisonValue, c.poisonValue);
  }
  EXPECT_EQ(options.guard, c.guardMode);
  EXPECT_EQ(options.frameOffset, c.frameOffset);
}

// The poison text is both switch and value: "1" turns it on with byte 1, "0xA5" is read as
// hexadecimal, and "0" turns it off. Guard names are case-sensitive, so "Canary" is refused where
// "canary" passes. Offset 8 is accepted, while 4, 64 and the trailing letter in "8x" are refused.
// Refused rows leave their expected fields unchecked.
const OptionCase kOptionCases[] = {
    {nullptr, nullptr, nullptr, true, false, 0, GuardMode::kOff, 0},
    {"1", nullptr, nullptr, true, true, 1, GuardMode::kOff, 0},
    {"0xA5", "canary", "8", true, true, 0xA5, GuardMode::kCanary, 8},
    {"0x5A", "flush", nullptr, true, true, 0x5A, GuardMode::kFlush, 0},
    {"0", "off", "0", true, false, 0, GuardMode::kOff, 0},
    {nullptr, "Canary", nullptr, false, false, 0, GuardMode::kOff, 0},
    {nullptr, "yes", nullptr, false, false, 0, GuardMode::kOff, 0},
    {nullptr, "canary", "4", false, false, 0, GuardMode::kOff, 0},
    {nullptr, "canary", "64", false, false, 0, GuardMode::kOff, 0},
    {nullptr, "canary", "8x", false, false, 0, GuardMode::kOff, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentOptionsTest, ::testing::ValuesIn(kOptionCases));

// A CPU cap it cannot read is an error like a guard mode it cannot read, never silently no cap.
TEST(EnvironmentCpuTest, ReadsTheCpuCapOrSaysWhatItTakes) {
  struct Case {
    const char* value;              // null: unset
    std::optional<CpuLevel> level;  // none: refused
  };
  const Case cases[] = {
      {nullptr, CpuLevel::kNative}, {"", CpuLevel::kNative},   {"c", CpuLevel::kC},
      {"SSE2", CpuLevel::kSse2},    {"avx2", CpuLevel::kAvx2}, {"bogus", std::nullopt},
      {"avx512", std::nullopt},     {"sse2 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedVariable cpu("VELMOR_CPU", c.value);
    try {
      const EnvironmentOptions options = EnvironmentOptions::FromProcessEnvironment();
      // A refused row has no level, so this comparison also fails if such a value is accepted
      // without an exception.
      EXPECT_EQ(std::optional<CpuLevel>(options.cpuCap), c.level);
    } catch (const std::invalid_argument& error) {
      EXPECT_FALSE(c.level);
      // The message quotes the value unchanged: "sse2 " must end in 'sse2 ', with its trailing
      // space visible.
      EXPECT_EQ(std::string(error.what()),
                std::string("VELMOR_CPU must be c, sse2 or avx2, not '") + c.value + "'");
    }
  }
}

// The index cache's setting: off in any case, or an absolute folder; anything else would make a
// folder of that name wherever the run starts, so it is refused.
TEST(EnvironmentIndexCacheTest, TakesOffOrAnAbsoluteFolder) {
  const struct {
    const char* value;
    bool valid;
  } cases[] = {{"off", true},    {"OFF", true},   {"Off", true}, {"/tmp/cache", true},
               {"false", false}, {"none", false}, {"1", false},  {" off", false},
               {"cache", false}, {"./c", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedVariable cache("VELMOR_INDEX_CACHE", c.value);
    if (c.valid) {
      EXPECT_NO_THROW(EnvironmentOptions::FromProcessEnvironment());
      continue;
    }
    try {
      EnvironmentOptions::FromProcessEnvironment();
      // Reached only when the call returned normally, which for a refused value is the failure;
      // without it the case would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("VELMOR_INDEX_CACHE must be off or an absolute folder, not '") +
                    c.value + "'");
    }
  }
}

}  // namespace
}  // namespace velmor::host
