// SPDX-License-Identifier: MIT
// Trim(clip, first, last): the frames first to last of a clip, as frame servers have it. last 0
// means the clip's last frame, and a negative last is a count (-10: ten frames from first).
#pragma once

#include "host/clip.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class Trim : public HostClip {
 public:
  // Raises "Trim: ..." through env when first is outside the clip or last comes before it.
  Trim(IScriptEnvironment& env, PClip child, int first, int last);

  // Frame n of the result is frame first + n of the clip; n is clamped to the result.
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  bool AVS_STDCALL GetParity(int n) override;
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  PClip child_;
  int first_;
  VideoInfo vi_;
};

inline constexpr const char* kTrimParams = "ci[last]i";
AVSValue CreateTrim(AVSValue args, void* userData, IScriptEnvironment* env);

}  // namespace velmor::host
