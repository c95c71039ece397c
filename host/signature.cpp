// SPDX-License-Identifier: MIT
#include "host/signature.h"

#include <cctype>

namespace velmor::host {

// Turns a signature into a list of parameters in one left-to-right pass, with helpers that word a
// type letter for messages and compare or lower names byte by byte.
std::optional<std::vector<Parameter>> ParseSignature(std::string_view params) {
  std::vector<Parameter> parsed;
  std::size_t i = 0;
  while (i < params.size()) {
    Parameter p{0, {}, false};
    if (params[i] == '[') {
      const std::size_t close = params.find(']', i);
      // An unclosed bracket or an empty name, as in "[]i", refuses the whole signature, not just
      // this parameter.
      if (close == std::string_view::npos || close == i + 1) return std::nullopt;
      p.name = std::string(params.substr(i + 1, close - i - 1));
      p.optional = true;
      i = close + 1;
      // A name needs its letter after it: "c[mode]" stops here, before params[i++] could read past
      // the end.
      if (i >= params.size()) return std::nullopt;
    }
    const char type = params[i++];
    if (type != 'c' && type != 'i' && type != 'b' && type != 's') return std::nullopt;
    p.type = type;
    parsed.push_back(std::move(p));
  }
  return parsed;
}

const char* TypeName(char type) {
  switch (type) {
    case 'c':
      return "a clip";
    case 'i':
      return "an integer";
    case 'b':
      return "a boolean";
    case 's':
      return "a string";
    case 'a':
      return "an array";
    default:
      return "nothing";
  }
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace velmor::host
