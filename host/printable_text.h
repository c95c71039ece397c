// SPDX-License-Identifier: MIT
// Text as the runner's messages show it: control bytes (of a file name, say) as \xHH, never sent
// raw to the terminal, where they could move the cursor or change colours.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velmor::host {

inline std::string PrintableText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace velmor::host
