#include "motion_mask/velmor.h"

#include <new>

Velmor::Velmor(PClip source, int modeArg, int strengthArg, bool denoiseArg, bool fastArg,
               IScriptEnvironment* env)
    : GenericVideoFilter(source),
      mode(modeArg),
      strength(strengthArg),
      denoise(denoiseArg),
      fast(fastArg),
      kernels(&velmor::motion::SelectMotionKernels(env->GetCPUFlags())) {
  if (!vi.IsRGB32() && !vi.IsYUY2()) env->ThrowError("Velmor: RGB32 or YUY2 data only");
  if (mode < 1 || mode > velmor::motion::kModeCount)
    env->ThrowError("Velmor: invalid differencing mode");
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

  BuildMask();
  return maskFrame;
}

void Velmor::BuildMask() {
  const velmor::motion::DifferenceRowFn difference = kernels->difference[mode - 1];
  for (int y = 0; y < height; ++y) {
    difference(prevp, curp, maskp, rowSize, strength);
    prevp += prevPitch;
    curp += curPitch;
    maskp += maskPitch;
  }
  if (denoise) Denoise();
}

void Velmor::Denoise() {
  // The vote reads the raw mask from its first row and writes every byte of denoisedFrame.
  const unsigned char* rawMask = maskFrame->GetReadPtr();
  kernels->denoise(rawMask, maskPitch, denoisedp, denoisedPitch, rowSize, height);
  maskp = const_cast<unsigned char*>(rawMask) + static_cast<std::ptrdiff_t>(height) * maskPitch;
  denoisedp += static_cast<std::ptrdiff_t>(height) * denoisedPitch;
  // The raw mask is released here unless the host still holds it.
  maskFrame = denoisedFrame;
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
