// SPDX-License-Identifier: MIT
// Sources shared by every environment of a run. A run renders on several workers, each with its
// own environment and its own instance of the script's graph, but a source that decodes a file
// costs most where it is replicated: every worker would open the file, index it and decode
// through nearly all of it. A shared source is opened once and serves every worker's graph; it
// owns the two frame pools it needs (its clip's, and its cache's) and no script functions:
//  - under a lock, one request at a time, so the source itself is called from one thread, as a
//    plug-in's clip must be;
//  - in order: a request a little ahead of the last frame decoded takes the frames between as
//    well, so the decoder never seeks back for frames another worker is about to ask for; the
//    frames around the workers' requests are kept;
//  - as frames of the asking worker's own environment, so the reference counts of a frame are
//    only ever touched from one thread: the worker's frame lends the cache's rows, read-only
//    (a filter that writes gets a copy through MakeWritable), and keeps them until the worker
//    lets go of it. A pool that guards its frames gets a copy it alone holds instead.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/environment.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class SharedSource;

// Frames a shared source keeps around the requests from its opening on (n - 1 and n of one graph,
// with room); a render raises it to what it has in flight.
inline constexpr int kSharedOpeningKeep = 4;

// The least a shared source whose clip makes frames of rowSize x height bytes reserves in the
// budget when it opens with options: the frames it keeps, reads ahead and lends, at the fewest
// read ahead.
std::size_t LeastSharedReserve(const EnvironmentOptions& options, int rowSize, int height);

class SharedSources {
 public:
  // The sources' frames are made with options (their budget, poison and guards).
  explicit SharedSources(const EnvironmentOptions& options);
  ~SharedSources();
  SharedSources(const SharedSources&) = delete;
  SharedSources& operator=(const SharedSources&) = delete;

  // The clip for key, for env: the source open() makes (in the shared source's environment of
  // frames only) the first time key is asked for. An error open() raises is raised through env.
  PClip Open(IScriptEnvironment* env, const std::string& key,
             const std::function<PClip(IScriptEnvironment*)>& open);
  // Calls function (one Environment::ShareFunction made shared) with args for env: its clip
  // through Open, keyed by the function and its arguments, or, when an argument is a clip or
  // anything else that is not a constant, the function itself, unshared.
  AVSValue Call(const FunctionEntry& function, const AVSValue& args, IScriptEnvironment* env);

  // Frames each source keeps around the requests: at least the frames a render has in flight.
  void KeepFrames(int frames);
  // Bytes of one frame of every source opened, for a render sizing its workers.
  std::size_t FrameBytes() const;
  // The time requests spent waiting for the sources' frames (their decoding), in all.
  double WaitSeconds() const;
  // What each source spent in its own clip so far, and on how many frames.
  struct Pace {
    double seconds = 0;
    int frames = 0;
  };
  std::vector<Pace> Decoded() const;

 private:
  EnvironmentOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedSource>> sources_;
  int keep_ = kSharedOpeningKeep;
};

}  // namespace velmor::host
