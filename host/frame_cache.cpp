// SPDX-License-Identifier: MIT
#include "host/frame_cache.h"

#include <algorithm>

#include "host/environment.h"

namespace velmor::host {

// Serves a clip's frames from a short list ordered by last request, asks the child only on a miss,
// and stays registered with the environment from construction to destruction.
CachedClip::CachedClip(const PClip& child, Environment& env, int depth)
    : child_(child), env_(env), depth_(depth) {
  env_.AddCache(this);
}

CachedClip::~CachedClip() {
  env_.RemoveCache(this);
}

PVideoFrame AVS_STDCALL CachedClip::GetFrame(int n, IScriptEnvironment* env) {
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (it->first != n) continue;
    // Most recently asked for goes last.
    std::rotate(it, it + 1, frames_.end());
    return frames_.back().second;
  }
  // The list is changed only after the child returns, so a child that throws leaves it as it was.
  PVideoFrame frame = child_->GetFrame(n, env);
  // With frames 4, 5 and 6 kept, a request for 7 drops 4.
  if (frames_.size() >= static_cast<std::size_t>(kCachedFramesPerClip))
    frames_.erase(frames_.begin());
  frames_.emplace_back(n, frame);
  return frame;
}

int ClipDepth(const PClip& clip) {
  if (const auto* cached = dynamic_cast<const CachedClip*>(clip.get())) return cached->Depth();
  return 1;
}

PClip WithoutCache(const PClip& clip) {
  const auto* cached = dynamic_cast<const CachedClip*>(clip.get());
  return cached ? cached->Child() : clip;
}

}  // namespace velmor::host
