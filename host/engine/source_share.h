// SPDX-License-Identifier: MIT
// How many decoders a script opens, counted from its text before any is opened, so that each
// gets its share of the memory budget: the first ones opened must not take what the last need.
#pragma once

#include <string_view>

namespace velmor::host {

// The distinct calls of the script function `function` in script: calls with the same constant
// arguments open one shared source and count once; a call with a variable argument counts on its
// own. 0 for a script that does not parse (its evaluation reports why).
int CountSourceCalls(std::string_view script, std::string_view function);

}  // namespace velmor::host
