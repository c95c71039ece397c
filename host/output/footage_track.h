// SPDX-License-Identifier: MIT
// What a video file written carries besides its frames: the times its frames came with and the
// audio that goes with them. Plain types, so that code without FFmpeg's headers can fill it in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::output {

// A time or span in units of num / den seconds.
struct TimeBase {
  int num = 1;
  int den = 1;
};

struct FootageTrack {
  // The presentation time of each frame written, in order, and when the last one ends, in
  // frameBase units: the output starts at the first. Empty: the frames follow one another at the
  // clip's constant rate.
  TimeBase frameBase;
  std::vector<int64_t> frameTimes;
  int64_t framesEnd = 0;

  // The file whose audio goes with the frames (its best audio stream), "" for none; audioName is
  // how messages name it. The span of it carried, [audioFrom, audioTo) in audioBase units of the
  // file's clock, starts where the output starts.
  std::string audioPath;
  std::string audioName;
  TimeBase audioBase;
  int64_t audioFrom = 0;
  int64_t audioTo = 0;
  bool audioFromStart = false;  // the span counts from the audio's first sample, not the clock
};

// What the next video file written carries (.mkv and .mp4 take the frame times, .avi keeps the
// constant rate; all three take the audio). A run sets it once, before its output opens. Untold:
// the constant rate and no audio.
void SetFootageTrack(const FootageTrack& track);

// Whether the file at path holds an audio stream; false when it does not open.
bool FileHasAudio(const std::string& path);

}  // namespace velmor::output
