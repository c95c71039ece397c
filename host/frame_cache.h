// SPDX-License-Identifier: MIT
// The cache after every clip a script makes. A filter asks its inputs for the frames around the
// one it computes (a motion mask asks for n - 1 and n, a merge for n of three clips), and the
// frames of one clip are often asked for by several filters: a clip used twice, or a mask of the
// same source. Each frame of a clip is computed once while it is in demand: a cache keeps the
// frames it served last, so the cost of a script grows with its calls, not with the paths
// through its graph.
//
// A cached frame is held by the cache, so no other holder may write it: MakeWritable copies a
// frame the cache also holds, and GetWritePtr refuses it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/clip.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class Environment;

// The frames a cache keeps: n - 1 and n of a motion mask, and the one before them, which the
// next frame's request asks for once more when frames go out of order.
inline constexpr int kCachedFramesPerClip = 3;

class CachedClip : public HostClip {
 public:
  // depth: the longest chain of calls from a source to this clip, this one included.
  CachedClip(const PClip& child, Environment& env, int depth);
  ~CachedClip() override;

  int AVS_STDCALL GetVersion() override { return child_->GetVersion(); }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  bool AVS_STDCALL GetParity(int n) override { return child_->GetParity(n); }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override {
    child_->GetAudio(buf, start, count, env);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return child_->GetVideoInfo(); }

  const PClip& Child() const { return child_; }
  int Depth() const { return depth_; }

  // Lets go of every frame kept, for memory that is needed elsewhere.
  void Drop() { frames_.clear(); }

 private:
  PClip child_;
  Environment& env_;
  int depth_;
  std::vector<std::pair<int, PVideoFrame>> frames_;  // least recently asked for first
};

// The call depth of a clip value: a CachedClip's, or 1 for any other clip.
int ClipDepth(const PClip& clip);

// The clip behind a cache, or the clip itself. For a clip whose every frame is asked for once, such
// as a script's result as a render writes it, a cache only holds memory.
PClip WithoutCache(const PClip& clip);

}  // namespace velmor::host
