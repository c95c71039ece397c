// SPDX-License-Identifier: MIT
// A source clip that serves a fixed set of frames held in memory, frame n being frame n modulo
// their count; the frames are filled once when the clip is made.
#pragma once

#include <functional>
#include <vector>

#include "host/clip.h"
#include "host/environment.h"

namespace velmor::bench {

class MemoryClip : public host::HostClip {
 public:
  // fill(frameIndex, row pointer, row number, rowSize) writes one row of one frame.
  using RowFill = std::function<void(int, unsigned char*, int, int)>;
  MemoryClip(host::Environment& env, const VideoInfo& info, int frames, const RowFill& fill);

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
};

VideoInfo MakeVideoInfo(int width, int height, unsigned char pixelType);

}  // namespace velmor::bench
