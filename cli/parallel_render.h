// SPDX-License-Identifier: MIT
// Rendering a clip on several threads. An environment, its frame pool and a filter graph serve
// one thread at a time, so every worker makes an environment of its own, builds its own graph of
// the same script in it and takes frame numbers from a shared counter. The calling thread hands
// the frames to the sink strictly in order and lets at most two per worker be in flight, so
// memory stays bounded whatever the clip's length.
#pragma once

#include <functional>

#include "cli/frame_output.h"
#include "host/environment.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

// Builds one worker's instance of the graph (plug-ins loaded, script evaluated) in that worker's
// environment, on the worker's thread. Throws as the first evaluation would have.
using GraphBuilder = std::function<PClip(host::Environment& env)>;

// Renders the frames options asks for of clip, which was built in env, into sink (none: frames
// are rendered and dropped), as RenderClip does: same frames, same order, same progress line,
// same failure. With threads above one, workers made with env's options and build compute the
// frames and copy each into a frame of env for the sink; env, clip and sink are used from this
// thread only. A failure is the one of the lowest-numbered failing frame (an AvisynthError comes
// back with its message saved in env), and no frame after it reaches the sink.
void RenderClipParallel(IClip& clip, host::Environment& env, const GraphBuilder& build, int threads,
                        FrameSink* sink, const RenderOptions& options = {});

}  // namespace velmor::cli
