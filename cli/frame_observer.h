// SPDX-License-Identifier: MIT
// A per-frame hook into rendering: a clip that passes another clip's frames through and shows
// each one to an observer first, on the thread and in the environment that rendered it. Every
// render (one thread or many, each worker with a graph of its own) asks its clip for frames the
// same way, so wrapping the clip a render is given is all it takes to see every frame once.
#pragma once

#include <memory>

#include "plugin/avisynth.h"

namespace velmor::cli {

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  // frame is frame n of the observed clip; env is the environment its graph lives in, so the
  // observer may ask clips of the same graph for frames. May throw: the frame then fails.
  virtual void Observe(int n, const PVideoFrame& frame, IScriptEnvironment* env) = 0;
};

// clip with observer watching its frames. The observer (and the clips it holds) goes with the
// returned clip, so it is released with the graph, while the graph's environment still lives.
PClip ObservedClip(const PClip& clip, std::unique_ptr<FrameObserver> observer);

}  // namespace velmor::cli
