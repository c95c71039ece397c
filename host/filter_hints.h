// SPDX-License-Identifier: MIT
// What the host adds to a filter's own error message for the user: the values that made it fail
// (the mode given, the sizes of clips that do not match). The filter's text stays first and
// unchanged; the hint follows it after a colon.
#pragma once

#include <string>
#include <string_view>

#include "plugin/avisynth.h"

namespace velmor::host {

// The text to append to `message`, raised by the creator of `function` for the arguments `args`
// (all of them, absent ones undefined), or "" when the host has nothing to add.
std::string FilterErrorHint(std::string_view function, std::string_view message,
                            const AVSValue& args);

}  // namespace velmor::host
