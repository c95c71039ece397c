// SPDX-License-Identifier: MIT
// What VideoSource agrees to open: regular files only. FFmpeg would also take a protocol URL
// (tcp://, http://, pipe:, concat:, ...) or a FIFO, and wait on either without end when nothing
// comes. A pipe on standard input is read through a copy instead, and never asked about here
// (standard_input.h).
#pragma once

#include <string>

namespace velmor::host {

// Why path is not opened ("cannot open 'x': ..."), or empty when it may be. A path that does not
// exist is left to the opening, which says so.
std::string RefusedVideoPath(const std::string& path);

}  // namespace velmor::host
