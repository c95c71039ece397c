// SPDX-License-Identifier: MIT
#include "cli/script_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "host/platform/native_path.h"
#include "host/platform/windows_file.h"
#include "host/platform/windows_text.h"
#endif

namespace velmor::cli {
namespace {

[[noreturn]] void Fail(const std::string& name, const std::string& reason) {
  throw std::runtime_error("cannot read script " + name + ": " + reason);
}

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != stdin) std::fclose(file);
  }
};

}  // namespace

std::string ReadScriptFile(const std::string& path) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "from standard input" : "'" + path + "'";
  if (!standardInput) {
    // Checked before opening: opening a FIFO would wait for a writer, and a device such as
    // /dev/zero never ends.
#if defined(_WIN32)
    // Through the wide calls (the narrow ones would read this UTF-8 name in the ANSI code page),
    // with the reason in the system's words.
    host::platform::FileFacts facts;
    std::string reason;
    if (!host::platform::ReadFileFacts(path, facts, reason)) Fail(name, reason);
    if (facts.directory) Fail(name, "it is a folder");
    if (!facts.regular) {
      Fail(name, "it is not a regular file (give - to read the script from standard input)");
    }
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) Fail(name, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) Fail(name, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) {
      Fail(name, "it is not a regular file (give - to read the script from standard input)");
    }
#endif
  }
#if defined(_WIN32)
  if (standardInput) _setmode(_fileno(stdin), _O_BINARY);
#endif
#if defined(_WIN32)
  std::FILE* opened = standardInput ? stdin : _wfopen(host::NativePath(path).c_str(), L"rb");
#else
  std::FILE* opened = standardInput ? stdin : std::fopen(path.c_str(), "rb");
#endif
  const std::unique_ptr<std::FILE, FileCloser> file(opened);
#if defined(_WIN32)
  if (!file) Fail(name, host::platform::SystemMessage(static_cast<unsigned long>(_doserrno)));
#else
  if (!file) Fail(name, std::strerror(errno));
#endif
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    if (text.size() > kMaxScriptBytes) {
      Fail(name, "it is larger than " + std::to_string(kMaxScriptBytes >> 20) +
                     " MiB, the most a script may hold");
    }
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) Fail(name, std::strerror(errno));
  return text;
}

std::string QuotingHint(const std::string& scriptText) {
#if defined(_WIN32)
  if (!scriptText.empty() && scriptText.front() == '\'')
    return " (cmd passes single quotes on as they are: write -e \"...\", with \\\" for a quote "
           "inside)";
  // cmd's "" inside double quotes reaches the runner as one quote, leaving a string open.
  if (std::count(scriptText.begin(), scriptText.end(), '"') % 2 != 0)
    return " (in cmd, a quote inside -e \"...\" is written \\\", not \"\")";
#else
  (void)scriptText;
#endif
  return "";
}

}  // namespace velmor::cli
