// SPDX-License-Identifier: MIT
// The error of decoding, encoding or media file access. Usable without FFmpeg, so that callers
// need not know whether this build has video support.
#pragma once

#include <stdexcept>

namespace velmor::media {

// The message is one line, saying what failed and why.
class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmor::media
