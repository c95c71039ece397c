// SPDX-License-Identifier: MIT
// MaskedMix: where the mask clip marks, the overlay clip's pixels replace the base clip's.
#pragma once

#include "masked_mix/kernels.h"
#include "plugin/avisynth.h"

namespace velmor {

class MaskedMix : public GenericVideoFilter {
 public:
  MaskedMix(PClip base, PClip overlay, PClip mask, IScriptEnvironment* env);
  ~MaskedMix() override;

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;

 private:
  PClip overlayClip;
  PClip maskClip;
  // The merge rule for the clips' format, chosen once; no state of a request is kept.
  mix::MergeRowFn merge;
};

AVSValue Create_MaskedMix(AVSValue args, void* user_data, IScriptEnvironment* env);

}  // namespace velmor
