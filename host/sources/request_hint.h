// SPDX-License-Identifier: MIT
// How a source learns the pattern of the requests it serves. Whoever knows a source's consumer
// (a motion mask asks for n - 1 and then n; a merge asks for n alone) tells the source which
// frames around each request will be asked for too, and the source keeps those of the pictures it
// decodes on the way, instead of decoding them again.
#pragma once

#include "plugin/avisynth.h"

namespace velmor::host {

// The most frames on either side of a request a hint may name.
inline constexpr int kMostHintedFrames = 16;

class RequestHinted {
 public:
  virtual ~RequestHinted() = default;
  // With each frame n asked for, frames n - framesBefore to n + framesAfter will be asked for
  // too; each count is taken from 0 to kMostHintedFrames. Given before the frames are asked for,
  // on the thread that asks for them.
  virtual void SetRequestHint(int framesBefore, int framesAfter) = 0;
};

// Gives the hint to clip, or to the clip behind its cache: false when that clip takes no hints.
bool GiveRequestHint(const PClip& clip, int framesBefore, int framesAfter);

}  // namespace velmor::host
