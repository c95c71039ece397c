// SPDX-License-Identifier: MIT
#include "cli/frame_observer.h"

#include <utility>

#include "host/clip.h"

namespace velmor::cli {
namespace {

// Forwards each call to the wrapped clip and shows a frame to the observer before returning it. A
// null frame is passed on unobserved, so an observer can rely on having a frame to read.
class ObservingClip : public host::HostClip {
 public:
  ObservingClip(const PClip& clip, std::unique_ptr<FrameObserver> observer)
      : clip_(clip), observer_(std::move(observer)) {}

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame frame = clip_->GetFrame(n, env);
    if (frame) observer_->Observe(n, frame, env);
    return frame;
  }
  bool AVS_STDCALL GetParity(int n) override { return clip_->GetParity(n); }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return clip_->GetVideoInfo(); }

 private:
  // Declared before observer_, so the observer is destroyed first, while this clip is still held.
  PClip clip_;
  std::unique_ptr<FrameObserver> observer_;
};

}  // namespace

PClip ObservedClip(const PClip& clip, std::unique_ptr<FrameObserver> observer) {
  return PClip(new ObservingClip(clip, std::move(observer)));
}

}  // namespace velmor::cli
