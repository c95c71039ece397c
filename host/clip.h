// SPDX-License-Identifier: MIT
// Clips the host makes itself (sources, and the wrapper around every plug-in filter), counted so
// that a test can check that a destroyed graph left nothing behind.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "host/footage_origin.h"

#include "plugin/avisynth.h"

namespace velmor::host {

// Number of host clips alive in this process.
int LiveClips();

class HostClip : public IClip {
 public:
  HostClip();
  ~HostClip() override;

  bool AVS_STDCALL GetParity(int) override { return false; }
  // Host clips carry no audio: any request is answered with silence.
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override;

  // Whether its frames are rows another owner holds and lends (a shared source's), which cost an
  // unguarded environment's budget nothing.
  virtual bool LendsFrames() const { return false; }

  // Which file's frames this clip is (footage_origin.h), set when the call that made it returns.
  const std::optional<FootageOrigin>& Origin() const { return origin_; }
  void SetOrigin(FootageOrigin origin) { origin_ = std::move(origin); }

 private:
  std::optional<FootageOrigin> origin_;
};

}  // namespace velmor::host
