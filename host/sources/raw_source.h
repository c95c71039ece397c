// SPDX-License-Identifier: MIT
// RawSource: frames read from a file of raw YUY2 or RGB32 frames, rows packed without padding,
// frame after frame.
#pragma once

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "host/clip.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class RawSource : public HostClip {
 public:
  // Opens and checks the file; every problem is raised through env as "RawSource: ...".
  RawSource(IScriptEnvironment& env, const std::string& path, int width, int height,
            const char* pixelType, int fpsNumerator, int fpsDenominator);

  // n is clamped to the clip; a failed read is raised through env.
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  std::string path_;
  std::unique_ptr<std::streambuf> buffer_;
  std::istream file_{nullptr};  // reads buffer_
  VideoInfo vi_;
};

// Script form: RawSource(path, width, height, pixel_type[, fps_num, fps_den]).
inline constexpr const char* kRawSourceParams = "siis[fps_num]i[fps_den]i";
AVSValue CreateRawSource(AVSValue args, void* userData, IScriptEnvironment* env);

}  // namespace velmor::host
