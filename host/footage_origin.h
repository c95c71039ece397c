// SPDX-License-Identifier: MIT
// Which file's frames a clip is, one for one: a VideoSource is its file's frames from 0, a Trim of
// it from its first frame, and a filter that keeps its input's frame timing (Velmor's mask of a
// clip, MaskedMix's merge over its base) is what that input is. Outputs use it to carry the
// file's audio and frame times; any other clip (a scene, frames of two sources) has no origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin/avisynth.h"

namespace velmor::host {

class HostClip;

struct FootageOrigin {
  std::string path;    // as the script named the file
  int firstFrame = 0;  // frame n of the clip is frame firstFrame + n of the file
  int fileFrames = 0;  // the frames the file's VideoSource has
  bool operator==(const FootageOrigin&) const = default;
};

// The origin of a script's clip value, when it has one.
std::optional<FootageOrigin> OriginOf(const PClip& clip);

// Records on result (the clip the call of function with args made) the origin it has by the
// rules above. Called for every call that makes a clip.
void NoteFootageOrigin(std::string_view function, const AVSValue& args, HostClip& result);

}  // namespace velmor::host
