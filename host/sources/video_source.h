// VideoSource(path, pixel_type="YUY2"): the first video stream of a media file, decoded with
// FFmpeg and converted to YUY2 or RGB32.
//
// Frame numbers are exact: opening the file reads every packet of the stream once (without
// decoding) and numbers the frames by presentation time, so the frame count is the count of
// frames in the file, not an estimate from its duration. GetFrame(n) seeks to the key frame at
// or before n and decodes forward; a few recent frames are kept, so asking for n - 1 and then n
// (the motion mask's pattern), or walking forward, decodes each frame once. Frame numbers
// outside the clip are clamped to it.
//
// YUY2 needs an even width: a file of odd width loses its last column.
#pragma once

#include <memory>
#include <string>

#include "host/clip.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class Environment;

// Opens the file; raises a one-line script error "VideoSource: ..." through env when it does not
// open, holds no video stream, or its first frame does not decode. pixelType is "YUY2" or
// "RGB32" (any case).
PClip OpenVideoSource(IScriptEnvironment* env, const std::string& path,
                      const std::string& pixelType = "YUY2");

// The script functions of video support: VideoSource. Called by RegisterBuiltins.
void RegisterVideoBuiltins(Environment& env);

}  // namespace velmor::host
