// SPDX-License-Identifier: MIT
#include "masked_mix/masked_mix.h"

#include <new>

#include "plugin/cpu_flags.h"

namespace velmor {

// Merges an overlay clip into a base clip where a mask clip marks it. The constructor requires all
// three clips to agree in size and pixel type, then picks one row kernel for that format and the
// host's CPU flags. GetFrame fetches the three frames, makes the base writable and runs the kernel
// over it row by row.
MaskedMix::MaskedMix(PClip base, PClip overlay, PClip mask, IScriptEnvironment* env)
    : GenericVideoFilter(base), overlayClip(overlay), maskClip(mask), merge(nullptr) {
  const VideoInfo overlayInfo = overlayClip->GetVideoInfo();
  const VideoInfo maskInfo = maskClip->GetVideoInfo();
  if (vi.width != overlayInfo.width || overlayInfo.width != maskInfo.width ||
      vi.height != overlayInfo.height || overlayInfo.height != maskInfo.height ||
      vi.pixel_type != overlayInfo.pixel_type || overlayInfo.pixel_type != maskInfo.pixel_type) {
    env->ThrowError("MaskedMix: Incompatible clips");
  }
  merge = mix::MergeRowFor(mix::SelectMixKernels(env->GetCPUFlags()), vi.pixel_type);
  if (!merge) env->ThrowError("MaskedMix: RGB32 or YUY2 data only");
}

MaskedMix::~MaskedMix() {
  maskClip = nullptr;
  overlayClip = nullptr;
}

PVideoFrame AVS_STDCALL MaskedMix::GetFrame(int n, IScriptEnvironment* env) {
  const PVideoFrame overlay = overlayClip->GetFrame(n, env);
  const PVideoFrame mask = maskClip->GetFrame(n, env);
  PVideoFrame base = child->GetFrame(n, env);
  // After the overlay and mask are held, so a base frame shared with either is copied first.
  env->MakeWritable(&base);

  // Taken only after MakeWritable, which may put another frame in base.
  unsigned char* basep = base->GetWritePtr();
  if (!basep) env->ThrowError("MaskedMix: the host gave a frame that cannot be written");
  const unsigned char* overlayp = overlay->GetReadPtr();
  const unsigned char* maskp = mask->GetReadPtr();
  const int basePitch = base->GetPitch();
  const int overlayPitch = overlay->GetPitch();
  const int maskPitch = mask->GetPitch();
  // The base's row size and height serve all three frames, since the constructor refused clips
  // that differ.
  const int rowSize = base->GetRowSize();
  const int height = base->GetHeight();

  for (int y = 0; y < height; ++y) {
    merge(basep, overlayp, maskp, rowSize);
    // Each frame has its own pitch, so the pointers advance separately.
    basep += basePitch;
    overlayp += overlayPitch;
    maskp += maskPitch;
  }
  return base;
}

AVSValue Create_MaskedMix(AVSValue args, void*, IScriptEnvironment* env) {
  // Only a failed allocation is turned into a script error here; errors the constructor raises
  // through env pass this handler by.
  try {
    return new MaskedMix(args[0].AsClip(), args[1].AsClip(), args[2].AsClip(), env);
  } catch (const std::bad_alloc&) {
    env->ThrowError("MaskedMix: out of memory");
  }
  return AVSValue();  // not reached: ThrowError does not return
}

}  // namespace velmor
