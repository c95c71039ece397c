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
  if (c.poisonOn) {
    EXPECT_EQ(options.poisonValue, c.poisonValue);
  }
  EXPECT_EQ(options.guard, c.guardMode);
  EXPECT_EQ(options.frameOffset, c.frameOffset);
}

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

}  // namespace
}  // namespace velmor::host
