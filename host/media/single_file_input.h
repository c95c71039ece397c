// SPDX-License-Identifier: MIT
// A media file opened so that its demuxer reads that file and nothing else: playlists (hls),
// lists (concat), image sequences and the like name further files or URLs, and any such open is
// refused. The outputs use it to read a source's audio and frame times again.
#pragma once

#include <string>

#include "host/media/ffmpeg.h"

namespace velmor::media {

// The file at path opened and its streams found; on failure nothing, with FFmpeg's error code
// in error (AVERROR(EPERM) when the file named another one).
InputContext OpenSingleFileInput(const std::string& path, int& error);

}  // namespace velmor::media
