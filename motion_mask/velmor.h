// SPDX-License-Identifier: MIT
// Velmor: a motion mask of a YUY2 clip. Frame n compares source frames n - 1 and n (frame 0
// with itself) under one of six differencing modes, then optionally cleans the marks with a
// 5 x 5 majority vote.
#pragma once

#include "motion_mask/kernels.h"
#include "plugin/avisynth.h"

namespace velmor {

class Velmor : public GenericVideoFilter {
 public:
  Velmor(PClip source, int modeArg, int strengthArg, bool denoiseArg, bool fastArg,
         IScriptEnvironment* env);
  ~Velmor() override;

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;

  // Raw rows voted together once the two rows after them are written, while the band is still in
  // the caches (about 1 MB of raw mask at 1080p). Each band restarts the vote's five-row context
  // and both passes' memory streams, so short bands cost more than they save: at 1080p a frame in
  // bands of 16 or 64 rows took 15 to 25 % longer than in bands of 256, which were as fast as
  // voting the whole frame afterwards.
  static constexpr int kVoteBand = 256;

 private:
  // The raw mask, voted band by band when denoise is on.
  void BuildMask();
  // The raw mask's rows up to endRow - 1, from the row at the cursors on.
  void DifferenceRows(int endRow);

  // The latest request's frames, held until the next request or destruction.
  PVideoFrame prevFrame;
  PVideoFrame curFrame;
  PVideoFrame maskFrame;
  PVideoFrame denoisedFrame;

  // Row cursors and pitches of the request being served.
  const unsigned char* prevp = nullptr;
  const unsigned char* curp = nullptr;
  unsigned char* maskp = nullptr;
  unsigned char* denoisedp = nullptr;
  int prevPitch = 0;
  int curPitch = 0;
  int maskPitch = 0;
  int denoisedPitch = 0;
  int rowSize = 0;
  int height = 0;
  int maskRows = 0;  // rows of the raw mask written so far

  int mode;
  int strength;
  bool denoise;
  [[maybe_unused]] bool fast;  // accepted for scripts that pass it; nothing reads it

  const motion::MotionKernels* kernels;
};

AVSValue Create_Velmor(AVSValue args, void* user_data, IScriptEnvironment* env);

}  // namespace velmor
