// SPDX-License-Identifier: MIT
// A script function's parameter signature, as a plug-in registers it: one letter per argument
// (c clip, i integer, b boolean, s string), an optional argument named in brackets before its
// letter, as in "c[mode]i[strength]i".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::host {

struct Parameter {
  char type;         // 'c', 'i', 'b' or 's'
  std::string name;  // empty for a positional-only argument
  bool optional;
};

// nullopt when the text is not a signature this host understands.
std::optional<std::vector<Parameter>> ParseSignature(std::string_view params);

// "a clip", "an integer", ... for messages.
const char* TypeName(char type);

// Case-insensitive comparison of ASCII names, as script names are matched.
bool SameName(std::string_view a, std::string_view b);
std::string LowerName(std::string_view name);

}  // namespace velmor::host
