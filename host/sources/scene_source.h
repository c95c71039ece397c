// SPDX-License-Identifier: MIT
// SceneSource: a synthetic moving scene for demos and tests. A textured background, a square
// sliding across and a disc bouncing about, with a little noise, all a pure function of the
// pixel position and frame number, so every run gives the same bytes.
#pragma once

#include "host/clip.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class SceneSource : public HostClip {
 public:
  // Raises "SceneSource: ..." through env for a size, pixel type or frame count it cannot make.
  SceneSource(IScriptEnvironment& env, int width, int height, const char* pixelType, int frames);

  // n is clamped to the clip.
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

// Script form: SceneSource([width, height, pixel_type, frames]), 320x240 YUY2, 60 frames.
inline constexpr const char* kSceneSourceParams = "[width]i[height]i[pixel_type]s[frames]i";
AVSValue CreateSceneSource(AVSValue args, void* userData, IScriptEnvironment* env);

}  // namespace velmor::host
