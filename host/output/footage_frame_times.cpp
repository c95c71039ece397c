// SPDX-License-Identifier: MIT
#include "host/output/footage_frame_times.h"

#include <algorithm>

namespace velmor::output {

// Turns frame counts into source times: Stamp passes pts and dts through At, which looks them up
// or extrapolates past either end.
int64_t FrameTimes::At(int64_t n) const {
  const std::vector<int64_t>& times = track_.frameTimes;
  const auto count = static_cast<int64_t>(times.size());
  // At least 1, so times past the end still rise when framesEnd is not after the last frame.
  const int64_t lastLength = std::max<int64_t>(1, track_.framesEnd - times.back());
  if (n < 0) {
    const int64_t firstLength = count > 1 ? times[1] - times[0] : lastLength;
    // With times 100 and 140, frame -2 gets 100 - 2 * 40 = 20.
    return times[0] + n * firstLength;
  }
  if (n >= count) return times.back() + (n - count + 1) * lastLength;
  return times[static_cast<std::size_t>(n)];
}

void FrameTimes::Stamp(AVPacket& packet) const {
  if (packet.pts != AV_NOPTS_VALUE) {
    // Kept because pts is overwritten before the duration needs the frame number.
    const int64_t frame = packet.pts;
    packet.pts = At(frame);
    packet.duration = At(frame + 1) - packet.pts;
  }
  if (packet.dts != AV_NOPTS_VALUE) packet.dts = At(packet.dts);
}

}  // namespace velmor::output
