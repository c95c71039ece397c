// SPDX-License-Identifier: MIT
#include "host/footage_origin.h"

#include "host/clip.h"
#include "host/signature.h"

namespace velmor::host {
namespace {

// The argument whose frame timing a function's clip keeps, or -1.
int TimingArgument(std::string_view function) {
  if (SameName(function, "Velmor") || SameName(function, "MaskedMix") || SameName(function, "Trim"))
    return 0;
  return -1;
}

}  // namespace

std::optional<FootageOrigin> OriginOf(const PClip& clip) {
  const auto* host = dynamic_cast<const HostClip*>(clip.get());
  if (!host) return std::nullopt;
  return host->Origin();
}

void NoteFootageOrigin(std::string_view function, const AVSValue& args, HostClip& result) {
  if (SameName(function, "VideoSource")) {
    if (args.ArraySize() > 0 && args[0].IsString())
      result.SetOrigin(FootageOrigin{args[0].AsString(), 0, result.GetVideoInfo().num_frames});
    return;
  }
  const int argument = TimingArgument(function);
  if (argument < 0 || args.ArraySize() <= argument || !args[argument].IsClip()) return;
  std::optional<FootageOrigin> origin = OriginOf(args[argument].AsClip());
  if (!origin) return;
  // Trim's first frame is checked by Trim itself, before its clip is made.
  if (SameName(function, "Trim") && args.ArraySize() > 1 && args[1].IsInt())
    origin->firstFrame += args[1].AsInt();
  result.SetOrigin(*origin);
}

}  // namespace velmor::host
