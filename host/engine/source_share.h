// SPDX-License-Identifier: MIT
// How many decoders a script opens, counted from its text before any is opened, so that each
// gets its share of the memory budget: the first ones opened must not take what the last need.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::host {

// The distinct calls of the script function `function` in script: calls with the same constant
// arguments open one shared source and count once; a call with a variable argument counts on its
// own. 0 for a script that does not parse (its evaluation reports why).
int CountSourceCalls(std::string_view script, std::string_view function);

// A call whose arguments are all constants, as the script gives them.
struct ConstantCall {
  struct Value {
    bool isString = false;
    std::string text;  // a string's text
  };
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
};

// The distinct calls of function in script whose arguments are all constants (those
// CountSourceCalls counts once each), in the order they first appear; none for a script that
// does not parse.
std::vector<ConstantCall> ConstantSourceCalls(std::string_view script, std::string_view function);

}  // namespace velmor::host
