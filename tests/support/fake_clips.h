// SPDX-License-Identifier: MIT
// Clips for host tests: a source of deterministic frames, and a filter whose frame request is a
// function the test supplies, so that a test can make a filter misbehave in exactly one way.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "host/clip.h"
#include "plugin/avisynth.h"
#include "tests/support/memory_clip.h"

namespace velmor::test {

inline VideoInfo MakeVideoInfo(int width, int height, unsigned char pixelType, int frames = 8) {
  return testing::MakeInfo(width, height, pixelType, frames);
}

// Frame n's byte at (x, y): varied enough that consecutive frames differ in places.
inline unsigned char PatternByte(int n, int x, int y, unsigned salt) {
  const unsigned v = static_cast<unsigned>(x) * 7u + static_cast<unsigned>(y) * 13u +
                     static_cast<unsigned>(n) * 29u + salt +
                     ((static_cast<unsigned>(x * y + n) % 5u) * 40u);
  return static_cast<unsigned char>(v & 0xFFu);
}

// Frames drawn from PatternByte, in frames the environment gives.
class PatternSource : public host::HostClip {
 public:
  PatternSource(const VideoInfo& vi, unsigned salt = 0) : vi_(vi), salt_(salt) {}

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = env->NewVideoFrame(vi_);
    unsigned char* p = frame->GetWritePtr();
    for (int y = 0; y < frame->GetHeight(); ++y) {
      for (int x = 0; x < frame->GetRowSize(); ++x) {
        p[static_cast<std::ptrdiff_t>(y) * frame->GetPitch() + x] = PatternByte(n, x, y, salt_);
      }
    }
    return frame;
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  unsigned salt_;
};

// A filter whose GetFrame is the given function; child is its input, if any.
class ScriptedFilter : public host::HostClip {
 public:
  using Body = std::function<PVideoFrame(int n, IScriptEnvironment* env, const PClip& child,
                                         const VideoInfo& vi)>;
  ScriptedFilter(const VideoInfo& vi, PClip child, Body body)
      : vi_(vi), child_(std::move(child)), body_(std::move(body)) {}

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    return body_(n, env, child_, vi_);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  PClip child_;
  Body body_;
};

}  // namespace velmor::test
