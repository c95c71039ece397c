// SPDX-License-Identifier: MIT
// VideoSource(path, pixel_type="YUY2"): the first video stream of a media file, decoded with
// FFmpeg and converted to YUY2 or RGB32.
//
// Frame n is the n-th picture a linear decode of the stream puts out, and the frame count is that
// decode's count, whatever the file's packets claim: opening the file decodes it once (or reads
// that decode's index back from the cache folder, see video_index.h) and records a hash of every
// picture. GetFrame(n) starts at a picture the decoder marked as a key frame at or before n and
// decodes forward, handing out a picture as frame m only when its hash is frame m's; a start that
// lands anywhere else is given up for an earlier one, and at the last for the file's beginning.
// A few recent frames are kept, and with each frame decoded the pictures around it that the clip's
// consumer will ask for too (request_hint.h; until told otherwise, n - 1 with n, as a motion mask
// asks), so following that pattern, or walking forward, decodes each frame once. Frame numbers
// outside the clip are clamped to it. The clip is made of parts in files of their own: the
// decoder, the indexer, the converter and the clip that serves requests (video_source.cpp).
//
// YUY2 needs an even width: a file of odd width loses its last column.
//
// A path naming a pipe on standard input opens a copy of everything the pipe holds, read to its
// end the first time (standard_input.h); its messages still give the script's path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/clip.h"
#include "host/media/colour_tags.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class Environment;

// Opens the file; raises a one-line script error "VideoSource: ..." through env when it does not
// open, holds no video stream, or no picture of it decodes. pixelType is "YUY2" or
// "RGB32" (any case).
PClip OpenVideoSource(IScriptEnvironment* env, const std::string& path,
                      const std::string& pixelType = "YUY2");

// The paths of the files VideoSource opened in this process, as the scripts named them (a pipe on
// standard input is not among them): the runner refuses to write over one of them.
std::vector<std::string> OpenedVideoFiles();

// What the VideoSources opened in this process say of their colours, one entry per distinct
// description: a run whose sources all agree carries that to its outputs.
std::vector<media::ColourTags> OpenedVideoColours();

// The script functions of video support: VideoSource. Called by RegisterBuiltins.
void RegisterVideoBuiltins(Environment& env);

}  // namespace velmor::host
