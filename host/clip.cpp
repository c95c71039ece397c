// SPDX-License-Identifier: MIT
#include "host/clip.h"

#include <cstring>

namespace velmor::host {
namespace {
// Atomic, so clips made and destroyed on different threads at once are still counted exactly.
std::atomic<int> liveClips{0};
}

int LiveClips() {
  return liveClips.load();
}

HostClip::HostClip() {
  ++liveClips;
}

HostClip::~HostClip() {
  --liveClips;
}

void AVS_STDCALL HostClip::GetAudio(void* buf, int start, int count, IScriptEnvironment*) {
  (void)start;
  // A negative count would turn into a huge size once cast below.
  if (buf && count > 0) {
    const VideoInfo& info = GetVideoInfo();
    // 16-bit stereo gives 2 * 2 = 4 bytes.
    const int bytesPerSample = (info.stereo ? 2 : 1) * (info.sixteen_bit ? 2 : 1);
    std::memset(buf, 0, static_cast<std::size_t>(count) * static_cast<std::size_t>(bytesPerSample));
  }
}

}  // namespace velmor::host
