// SPDX-License-Identifier: MIT
// The one error a script raises: the message as the failing part wrote it, and the script line.
#pragma once

#include <stdexcept>
#include <string>

namespace velmor::host {

class ScriptError : public std::runtime_error {
 public:
  // what() is the message alone; the line is kept apart so callers can format it their way.
  ScriptError(const std::string& message, int line) : std::runtime_error(message), line_(line) {}

  std::string Message() const { return what(); }
  int Line() const { return line_; }  // 1-based

 private:
  int line_;
};

}  // namespace velmor::host
