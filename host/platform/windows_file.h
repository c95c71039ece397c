// Reading a file on Windows so that others may still rename, replace or delete it: an output may
// replace the very file a script reads (FILE_SHARE_DELETE). Windows only.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace velmor::host::platform {

// A read-only, seekable stream buffer over the file at path (UTF-8). On failure returns null
// and sets reason to the system's message.
std::unique_ptr<std::streambuf> OpenSharedReader(const std::string& path, std::string& reason);

}  // namespace velmor::host::platform
