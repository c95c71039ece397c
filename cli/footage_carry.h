// SPDX-License-Identifier: MIT
// What a run's video output carries of the footage besides the frames: the frame times and audio
// of the file whose frames the result is, one for one (host/footage_origin.h), or the audio of
// --audio FILE. Where audio cannot go along, one line on standard error says why; a source
// without audio says nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "host/footage_origin.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

class FootageCarry {
 public:
  // result: the script's clip. Reads the origin's frame times when it has one.
  FootageCarry(const RunOptions& options, const PClip& result);

  // The value of --info's "timing:" line: the constant rate, or whose frame times.
  std::string Timing() const;
  // Where each frame of the result starts, in seconds from its frame 0, when the origin's frame
  // times vary; empty when the frames follow at the clip's constant rate.
  std::vector<double> FrameSeconds() const;
  // Before the output opens: what it carries for frames first .. first + count - 1 of the result
  // (count -1: to its end).
  void Prepare(int first, int count) const;

 private:
  const RunOptions& options_;
  VideoInfo vi_;
  std::optional<host::FootageOrigin> origin_;
  // The origin's frame times where it has them (SourceTimes), as plain values.
  int timeBaseNum_ = 1;
  int timeBaseDen_ = 1;
  std::vector<long long> times_;
  long long timesEnd_ = 0;
  bool varies_ = false;
};

}  // namespace velmor::cli
