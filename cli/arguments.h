// velmor-run's command line: what to load, what to run and where its frames go.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::cli {

inline constexpr const char* kUsage =
    "velmor-run [--plugin PATH]... [-o OUTPUT] [--info] (SCRIPT_FILE | -e TEXT)";

struct RunOptions {
  std::vector<std::string> plugins;   // none: the project's own plug-in is loaded
  std::optional<std::string> output;  // "-" is standard output
  bool info = false;
  bool help = false;
  std::optional<std::string> scriptFile;
  std::optional<std::string> scriptText;  // from -e
};

// A command line that cannot be run; what() is one line without the usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// args excludes the program name. Throws UsageError.
RunOptions ParseArguments(const std::vector<std::string>& args);

}  // namespace velmor::cli
