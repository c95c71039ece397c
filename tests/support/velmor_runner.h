// SPDX-License-Identifier: MIT
// Runs Velmor on hand-made YUY2 frames through the host, as a script would.
#pragma once

#include <vector>

#include "tests/support/memory_clip.h"

namespace velmor::testing {

struct VelmorArgs {
  int mode = 1;
  int strength = 15;
  bool denoise = false;
};

// Output frame n of Velmor over the given frames (each width x height YUY2 pixels).
inline Bytes RunVelmor(host::Environment& env, int width, int height, std::vector<Bytes> frames,
                       const VelmorArgs& args, int n = 1) {
  PClip source(new MemoryClip(MakeInfo(width, height, VideoInfo::YUY2, 0), std::move(frames)));
  AVSValue mask = env.Invoke("Velmor", {AVSValue(source)},
                             {{"mode", AVSValue(args.mode)},
                              {"strength", AVSValue(args.strength)},
                              {"denoise", AVSValue(args.denoise)}});
  return FrameBytes(mask.AsClip()->GetFrame(n, &env));
}

// Two frames: prev and cur.
inline Bytes RunVelmorPair(host::Environment& env, int width, int height, const Bytes& prev,
                           const Bytes& cur, const VelmorArgs& args) {
  return RunVelmor(env, width, height, {prev, cur}, args, 1);
}

}  // namespace velmor::testing
