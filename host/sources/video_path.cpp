// SPDX-License-Identifier: MIT
#include "host/sources/video_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace velmor::host {
namespace {

// Whether FFmpeg would read path as a URL: a scheme of letters, digits, '+', '-' and '.'
// followed by ':' (or its "subfile," form). A Windows drive letter is a file.
bool LooksLikeUrl(const std::string& path) {
  if (path.rfind("subfile,", 0) == 0) return true;
  const std::size_t scheme = std::strspn(
      path.c_str(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme == 0 || scheme >= path.size() || path[scheme] != ':') return false;
#if defined(_WIN32)
  if (scheme == 1) return false;
#endif
  return true;
}

}  // namespace

std::string RefusedVideoPath(const std::string& path) {
  const std::string quoted = "'" + path + "'";
  if (LooksLikeUrl(path)) {
    return "cannot open " + quoted + ": it is a URL, and only files are read (write ./" + path +
           " for a file of that name)";
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "";
  if (S_ISDIR(info.st_mode)) return "cannot open " + quoted + ": " + std::strerror(EISDIR);
  if (!S_ISREG(info.st_mode)) return "cannot open " + quoted + ": it is not a regular file";
  return "";
}

}  // namespace velmor::host
