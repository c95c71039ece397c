// SPDX-License-Identifier: MIT
// The one place where the Windows build converts between its UTF-8 strings and the UTF-16 the
// wide ("W") Windows calls take, and turns Windows error codes into text. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace velmor::host::platform {

// Throws std::runtime_error when utf8 is not valid UTF-8: a name is never guessed at.
std::wstring WideFromUtf8(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

// The absolute form of path (GetFullPathNameW), or empty when there is none.
std::wstring FullPath(const std::wstring& path);

// The UTF-16 path for the wide file calls: as given when its full form is short enough for every
// call, else made absolute and put in the "\\?\" form, which lifts the 260-character limit.
std::wstring WindowsPath(const std::string& utf8);
std::wstring WindowsPath(std::wstring path);

// The system's own text for a Windows error code (FormatMessageW), as one line without the final
// full stop, followed by the number: "Access is denied (error 5)". A "%1" in the text (some
// messages name the file) becomes subject.
std::string SystemMessage(unsigned long code, const std::string& subject = "the file");

}  // namespace velmor::host::platform
