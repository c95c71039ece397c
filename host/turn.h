// SPDX-License-Identifier: MIT
// Turning pictures upright as a player would show them (velmor-run --autorotate): a clip whose
// frames are its child's turned by whole quarter turns counterclockwise.
//
// The rule, for both formats: every output pixel is the source pixel it shows. RGB32 pixels move
// whole. A YUY2 pixel keeps its luma; its pair's chroma is the mean, rounded up, of the chroma
// its two pixels had in the source ((a + b + 1) >> 1 for U and for V). A half turn keeps the
// pairs together, so its chroma is the source's exactly; a quarter turn pairs pixels that lay
// one above the other.
#pragma once

#include <cstdint>

#include "host/clip.h"
#include "plugin/avisynth.h"

namespace velmor::host {

// width x height pixels of src (rows srcPitch bytes apart) turned quarterTurns (1, 2 or 3)
// quarters counterclockwise into dst: height x width for odd turns, else width x height. YUY2
// needs an even width, and an even height for odd turns.
void turn_yuy2_c(const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst,
                 int dstPitch, int quarterTurns);
void turn_rgb32_c(const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst,
                  int dstPitch, int quarterTurns);

class Turned : public HostClip {
 public:
  // degrees: counterclockwise, 90, 180 or 270. Throws std::runtime_error for a clip that is
  // neither YUY2 nor RGB32, or a YUY2 clip of odd height turned a quarter (its width would be
  // odd).
  Turned(PClip child, int degrees);

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  PClip child_;
  int quarterTurns_;
  VideoInfo vi_;
};

}  // namespace velmor::host
