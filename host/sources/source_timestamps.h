// SPDX-License-Identifier: MIT
// The presentation times of a video file's frames, read from its packets without decoding them.
// Frame n of VideoSource is the n-th picture a linear decode puts out, and a decoder puts its
// pictures out in presentation order, so frame n's time is the n-th smallest of the video
// packets' times. A file whose packets do not give one time per frame (a packet without a time,
// two with the same, more or fewer packets than frames) has no such list: its frames are then
// taken to follow one another at the clip's constant rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::host {

struct SourceTimes {
  int timeBaseNum = 1;  // the times count units of timeBaseNum / timeBaseDen seconds
  int timeBaseDen = 1;
  std::vector<int64_t> frames;  // frame n's presentation time, increasing
  int64_t end = 0;              // when the last frame ends
  // Whether every frame lasts as long as the first (within one unit): a constant rate.
  bool Constant() const;
};

// The times of the first video stream of path (VideoSource's stream: the first that is not an
// attached picture), for a clip of frameCount frames; nothing when the packets do not give them
// or the file does not open. path may be a pipe on standard input that VideoSource copied.
std::optional<SourceTimes> ReadSourceTimes(const std::string& path, int frameCount);

}  // namespace velmor::host
