// SPDX-License-Identifier: MIT
// The source's frame times put on the packets of a video encoder that counts time in frames
// (packet pts n: the n-th frame sent), so that a variable-rate source comes out as it went in.
#pragma once

#include <cstdint>

#include "host/media/ffmpeg.h"
#include "host/output/footage_track.h"

namespace velmor::output {

class FrameTimes {
 public:
  // track.frameTimes is not empty.
  explicit FrameTimes(const FootageTrack& track) : track_(track) {}

  AVRational Base() const { return AVRational{track_.frameBase.num, track_.frameBase.den}; }

  // The time of frame n, for any n: frames before the first (an encoder's decode times start a
  // few frames early) and after the last follow at the neighbouring frame's length.
  int64_t At(int64_t n) const;

  // Replaces a packet's pts, dts and duration, counted in frames, with times in Base() units.
  void Stamp(AVPacket& packet) const;

 private:
  FootageTrack track_;
};

}  // namespace velmor::output
