// SPDX-License-Identifier: MIT
#include "host/trim.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace velmor::host {

// child_ is declared before vi_, so vi_ can be read through it; the parameter child is already
// moved from by then.
Trim::Trim(IScriptEnvironment& env, PClip child, int first, int last)
    : child_(std::move(child)), first_(first), vi_(child_->GetVideoInfo()) {
  const int frames = vi_.num_frames;
  // An empty clip has no valid first, so every value raises here.
  if (first < 0 || first >= frames) {
    env.ThrowError("Trim: the first frame %d is outside the clip, whose frames are 0 to %d", first,
                   frames - 1);
  }
  // Worked out in 64 bits: first + count - 1 may pass INT_MAX.
  std::int64_t lastFrame = frames - 1;
  // A negative last counts frames: first 5, last -10 gives 5 + 10 - 1 = 14, cut to the clip's end
  // if that is sooner.
  if (last < 0) {
    lastFrame = std::min<std::int64_t>(lastFrame, std::int64_t{first} - last - 1);
  } else if (last > 0) {
    if (last < first) {
      env.ThrowError(
          "Trim: the last frame %d comes before the first, %d (0 means the clip's end, "
          "a negative number a count of frames)",
          last, first);
    }
    lastFrame = std::min<std::int64_t>(lastFrame, last);
  }
  // At least 1, since lastFrame is never below first; the clamps in GetFrame and GetParity need
  // that.
  vi_.num_frames = static_cast<int>(lastFrame - first + 1);
}

PVideoFrame AVS_STDCALL Trim::GetFrame(int n, IScriptEnvironment* env) {
  // Clamped before the offset is added, so no request reaches child frames outside the trimmed
  // range.
  return child_->GetFrame(first_ + std::clamp(n, 0, vi_.num_frames - 1), env);
}

bool AVS_STDCALL Trim::GetParity(int n) {
  return child_->GetParity(first_ + std::clamp(n, 0, vi_.num_frames - 1));
}

AVSValue CreateTrim(AVSValue args, void*, IScriptEnvironment* env) {
  try {
    return new Trim(*env, args[0].AsClip(), args[1].AsInt(), args[2].AsInt(0));
  } catch (const std::bad_alloc&) {
    env->ThrowError("Trim: out of memory");
  }
  return AVSValue();  // not reached: ThrowError does not return
}

}  // namespace velmor::host
