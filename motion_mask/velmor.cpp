// SPDX-License-Identifier: MIT
#include "motion_mask/velmor.h"

#include <new>

#include "plugin/cpu_flags.h"

namespace velmor {

Velmor::Velmor(PClip source, int modeArg, int strengthArg, bool denoiseArg, bool fastArg,
               IScriptEnvironment* env)
    : GenericVideoFilter(source),
      mode(modeArg),
      strength(strengthArg),
      denoise(denoiseArg),
      fast(fastArg),
      kernels(&motion::SelectMotionKernels(env->GetCPUFlags())) {
  if (!vi.IsRGB32() && !vi.IsYUY2()) env->ThrowError("Velmor: RGB32 or YUY2 data only");
  if (mode < 1 || mode > motion::kModeCount) env->ThrowError("Velmor: invalid differencing mode");
  if (vi.IsRGB32()) env->ThrowError("Velmor: sorry RGB32 not yet supported");
}

Velmor::~Velmor() {
  denoisedFrame = nullptr;
  maskFrame = nullptr;
  curFrame = nullptr;
  prevFrame = nullptr;
}

PVideoFrame AVS_STDCALL Velmor::GetFrame(int n, IScriptEnvironment* env) {
  const int p = n > 0 ? n - 1 : 0;

  prevFrame = child->GetFrame(p, env);
  prevp = prevFrame->GetReadPtr();
  prevPitch = prevFrame->GetPitch();

  curFrame = child->GetFrame(n, env);
  curp = curFrame->GetReadPtr();
  curPitch = curFrame->GetPitch();

  // The write pointers are taken once the members are the frames' only handles.
  maskFrame = env->NewVideoFrame(vi, 8);
  maskp = maskFrame->GetWritePtr();
  maskPitch = maskFrame->GetPitch();

  denoisedFrame = env->NewVideoFrame(vi, 8);
  denoisedp = denoisedFrame->GetWritePtr();
  denoisedPitch = denoisedFrame->GetPitch();

  if (!maskp || !denoisedp) env->ThrowError("Velmor: the host gave a frame that cannot be written");

  rowSize = curFrame->GetRowSize();
  height = curFrame->GetHeight();
  maskRows = 0;

  BuildMask();
  return maskFrame;
}

void Velmor::BuildMask() {
  if (!denoise) {
    DifferenceRows(height);
    return;
  }
  // The vote of a row reads the raw rows up to two below it: each band of rows is voted as soon
  // as those are written, while they are still in the nearest caches, rather than after the
  // whole frame. The vote reads the raw mask through its read pointer, as the host hands it out.
  const unsigned char* rawMask = maskFrame->GetReadPtr();
  for (int voted = 0; voted < height; voted += kVoteBand) {
    const int bandEnd = voted + kVoteBand < height ? voted + kVoteBand : height;
    DifferenceRows(bandEnd + 2 < height ? bandEnd + 2 : height);
    kernels->denoiseRows(rawMask, maskPitch, denoisedp, denoisedPitch, rowSize, height, voted,
                         bandEnd);
  }
  denoisedp += static_cast<std::ptrdiff_t>(height) * denoisedPitch;
  // The raw mask is released here unless the host still holds it.
  maskFrame = denoisedFrame;
}

void Velmor::DifferenceRows(int endRow) {
  const motion::DifferenceRowFn difference = kernels->difference[mode - 1];
  for (; maskRows < endRow; ++maskRows) {
    difference(prevp, curp, maskp, rowSize, strength);
    prevp += prevPitch;
    curp += curPitch;
    maskp += maskPitch;
  }
}

AVSValue Create_Velmor(AVSValue args, void*, IScriptEnvironment* env) {
  try {
    return new Velmor(args[0].AsClip(), args[1].AsInt(1), args[2].AsInt(15), args[3].AsBool(true),
                      args[4].AsBool(false), env);
  } catch (const std::bad_alloc&) {
    env->ThrowError("Velmor: out of memory");
  }
  return AVSValue();  // not reached: ThrowError does not return
}

}  // namespace velmor
