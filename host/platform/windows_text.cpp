// SPDX-License-Identifier: MIT
#include "host/platform/windows_text.h"

#include <windows.h>

#include <stdexcept>

namespace velmor::host::platform {

// Converts names between UTF-8 and UTF-16, shapes paths for the wide calls and turns error codes
// into text. Both conversions and FullPath call the system twice, first to learn the length and
// then to fill a string of that size. A UTF-8 path is widened first, then measured through
// FullPath and prefixed if long. SystemMessage fetches UTF-16 text and returns it through
// Utf8FromWide.
std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) {
    throw std::runtime_error("the name is not UTF-8 text (save the script as UTF-8)");
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return {};
  // The length asked for without a buffer counts the closing NUL, the length written does not;
  // resize() below drops that extra place.
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  // A count of length or more means the path outgrew the buffer, as when the current folder
  // changed between the calls.
  if (written == 0 || written >= length) return {};
  full.resize(written);
  return full;
}

std::wstring WindowsPath(const std::string& utf8) {
  return WindowsPath(WideFromUtf8(utf8));
}

std::wstring WindowsPath(std::wstring path) {
  // A full path below MAX_PATH, less room for a temporary name's suffix, every call takes as it
  // is; the length that counts is the full path's, the current folder's included.
  constexpr std::size_t kShort = MAX_PATH - 20;
  if (path.empty() || path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  const std::wstring full = FullPath(path);
  // With MAX_PATH at 260, a full path of 239 characters goes back as given and one of 240 gets the
  // prefix.
  if (full.empty() || full.size() < kShort) return path;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

std::string SystemMessage(unsigned long code, const std::string& subject) {
  wchar_t* buffer = nullptr;
  // IGNORE_INSERTS leaves "%1" in the text for the loop below; ALLOCATE_BUFFER makes the system
  // allocate, hence LocalFree.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  while (!text.empty() && (text.back() == L' ' || text.back() == L'.')) text.pop_back();
  std::string message = Utf8FromWide(text);
  if (message.empty()) message = "unknown error";
  // The search resumes behind the inserted subject, so a subject that itself holds "%1" cannot
  // keep the loop going.
  for (std::size_t at = message.find("%1"); at != std::string::npos;
       at = message.find("%1", at + subject.size())) {
    message.replace(at, 2, subject);
  }
  return message + " (error " + std::to_string(code) + ")";
}

}  // namespace velmor::host::platform
