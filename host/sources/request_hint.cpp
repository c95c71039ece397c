// SPDX-License-Identifier: MIT
#include "host/sources/request_hint.h"

#include "host/frame_cache.h"

namespace velmor::host {

// Hands both frame counts to the clip WithoutCache returns if that is a RequestHinted; otherwise
// sets nothing and returns false.
bool GiveRequestHint(const PClip& clip, int framesBefore, int framesAfter) {
  const PClip source = WithoutCache(clip);
  auto* hinted = dynamic_cast<RequestHinted*>(source.get());
  if (!hinted) return false;
  hinted->SetRequestHint(framesBefore, framesAfter);
  return true;
}

}  // namespace velmor::host
