// SPDX-License-Identifier: MIT
// The render engine: it decides who renders which frame, on which thread, and hands the frames
// to its caller strictly in order. A caller (the runner) only asks for a range of frames and
// writes what it receives.
//
// An environment, its frame pool and a filter graph serve one thread at a time, so the engine
// starts the render on the caller's graph and, where more threads pay, gives every worker an
// environment of its own in which the builder evaluates the same script again. Workers take
// turns of consecutive frames from a shared counter. Each worker keeps the frames it rendered
// until the writer (the calling thread) has received them: the writer reads their rows in place,
// and a window of frames in flight (about a turn per worker, with room for those ahead) bounds
// the memory whatever the clip's length. The run's shared sources (ShareSources) serve every
// worker's graph from one decoder per file.
//
// How many workers: with a thread count the user gave, that many or as many as the memory budget
// holds, whichever is fewer; with the default, at most those the budget holds and the sources'
// decoders keep busy (none past the first frames when those kept every core busy), of which the
// render starts one and adds one each time the writer had to wait for its frame, unless the
// cores had nothing to spare or the workers were waiting for the sources.
//
// Locks, and the order they nest in (a thread holding one takes only those below it):
//   1. the render's mutex_ (render_engine.cpp): the window, the slots, the writer's progress,
//      the workers started and the first failure. The writer holds it to ask the shared sources
//      how long workers waited (which takes 2), never while it writes a frame; a worker holds it
//      only to wait for room and to hand over a frame, never while its graph renders, and lets
//      go of the frames the writer is done with only after releasing it.
//   2. SharedSources' mutex_, the table of sources: held while a worker's graph opens a source.
//   3. a shared source's decoderMutex_, then its mutex_ (host/sources/shared_source.cpp, where
//      the loan's destructor, which takes mutex_ from inside a worker's pool, is explained).
//   4. the process-wide count of frame pools (host/frame_pool.cpp), taken as a pool is made or
//      goes. A frame pool itself has no lock: it serves one thread at a time.
// The memory budget is an atomic count, taken under any of these.
#pragma once

#include <functional>

#include "host/environment.h"
#include "plugin/avisynth.h"

namespace velmor::engine {

// Builds one worker's instance of the graph (plug-ins loaded, script evaluated) in that worker's
// environment, on the worker's thread. Throws as the first evaluation would have.
using GraphBuilder = std::function<PClip(host::Environment& env)>;

// Where the frames go, in order, on the thread that called Render.
class FrameReceiver {
 public:
  virtual ~FrameReceiver() = default;
  // Whether Receive wants the frames; when not, frames are rendered and dropped.
  virtual bool TakesFrames() const { return true; }
  // The next frame. Its rows are valid until Receive returns.
  virtual void Receive(const VideoFrame& frame) = 0;
  // frames of the range are done (received, or rendered and dropped).
  virtual void Done(int frames) { (void)frames; }
};

struct RenderRequest {
  int first = 0;    // the clip's frame number of the first frame
  int count = 0;    // frames from first, at most to the clip's end
  int threads = 1;  // workers at most; one renders on the caller's graph alone
  // The thread count is the default, not the user's: fewer are used where more would not pay.
  bool defaultThreads = false;
};

// Gives the run whose environments are made with options one registry of shared sources
// (host/sources/shared_source.h): every environment made with them afterwards, the workers' too,
// opens a shared function's clip (VideoSource, Y4MSource) once for all. Call it once per run,
// after the other options are set: the sources' frames are made with them.
void ShareSources(host::EnvironmentOptions& options);

// Renders request's frames of clip, which was built in env, into receiver, from this thread's
// point of view strictly in order. env and clip are used from this thread only; workers' graphs
// come from build (none: the render stays on clip). The render ends early, without an error,
// where a stream the frames read ends after the first frame. A failure is the one of the
// lowest-numbered failing frame (an AvisynthError comes back with its message saved in env), and
// no frame after it reaches the receiver.
void Render(IClip& clip, host::Environment& env, const GraphBuilder& build,
            const RenderRequest& request, FrameReceiver& receiver);

// Frame n of clip, checked to have the clip's size (std::runtime_error when not).
PVideoFrame RenderFrame(IClip& clip, IScriptEnvironment& env, int n);

// Frame n of clip; or, when rendered frames came before it (anyRendered) and it fails because a
// stream it reads ended before it, no frame: the render ends there, as the stream did.
PVideoFrame FrameOrStreamEnd(IClip& clip, IScriptEnvironment& env, int n, bool anyRendered);

// Throws std::runtime_error unless frame n has the size vi gives.
void CheckFrame(const PVideoFrame& frame, const VideoInfo& vi, int n);

}  // namespace velmor::engine
