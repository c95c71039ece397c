// SPDX-License-Identifier: MIT
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

#include "cli/console.h"
#include "host/platform/windows_text.h"

namespace velmor::cli {

// Carries text between the Windows console and the program's UTF-8 strings. Arguments are taken
// from the wide command line, because argv may have lost characters outside the ANSI code page;
// argv serves only if splitting fails. Error lines go to a console as wide text and elsewhere as
// the bytes given.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(host::platform::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

void WriteErrorLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fflush(stderr);  // the progress line goes through stdio
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe, so redirected output skips WriteConsoleW, which needs
  // a console, and goes through stdio.
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
    std::wstring wide;
    try {
      wide = host::platform::WideFromUtf8(text);
    } catch (const std::exception&) {
      for (const unsigned char c : text)
        wide += static_cast<wchar_t>(c);  // not UTF-8: byte by byte
    }
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmor::cli
