// SPDX-License-Identifier: MIT
// Reading a file on Windows so that others may still rename, replace or delete it: an output may
// replace the very file a script reads (FILE_SHARE_DELETE). Windows only.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace velmor::host::platform {

// What a reader checks before it opens a file.
struct FileFacts {
  bool regular = false;  // a file, not a folder or a device
  bool directory = false;
  unsigned long long size = 0;
};

// The facts of the file at path (UTF-8), or false with reason in the words the C library uses
// ("No such file or directory"), as on other systems.
bool ReadFileFacts(const std::string& path, FileFacts& facts, std::string& reason);

// A read-only, seekable stream buffer over the file at path (UTF-8). On failure returns null
// and sets reason to the system's message.
std::unique_ptr<std::streambuf> OpenSharedReader(const std::string& path, std::string& reason);

}  // namespace velmor::host::platform
