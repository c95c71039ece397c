// SPDX-License-Identifier: MIT
// Reading the script velmor-run is given: a regular file, or standard input for "-".
#pragma once

#include <cstddef>
#include <string>

namespace velmor::cli {

// The most bytes a script may hold: far above any script written by hand, and small enough that
// reading and parsing it cannot run away with the memory.
inline constexpr std::size_t kMaxScriptBytes = std::size_t{4} << 20;

// The script's bytes, as stored (the tokenizer decodes them). Throws std::runtime_error naming
// the script and the reason: the system's, or that it is no regular file or is too large.
std::string ReadScriptFile(const std::string& path);

// What a script error adds for a script given as text (-e): on Windows, a hint at cmd's quoting
// when the text starts with a single quote (cmd passes it on as it is) or holds an odd number of
// double quotes (cmd's "" gave one); else nothing.
std::string QuotingHint(const std::string& scriptText);

}  // namespace velmor::cli
