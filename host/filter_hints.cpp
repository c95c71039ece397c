// SPDX-License-Identifier: MIT
#include "host/filter_hints.h"

#include "host/signature.h"
#include "host/sources/video_format.h"

namespace velmor::host {
namespace {

// Builds the text the host adds after a filter's error message. FilterErrorHint picks a case by
// function name and then by the whole message, so a message worded differently gets no hint and
// yields an empty string. It reads arguments through Argument, which turns an index past the end
// into an undefined value, and DescribeClip turns a clip into its size and pixel type, or "no
// clip" for a value that holds none.
std::string DescribeClip(const AVSValue& value) {
  if (!value.IsClip()) return "no clip";
  const PClip clip = value.AsClip();
  if (!clip) return "no clip";
  const VideoInfo& vi = clip->GetVideoInfo();
  char buffer[8];
  return std::to_string(vi.width) + "x" + std::to_string(vi.height) + " " +
         PixelTypeName(static_cast<unsigned char>(vi.pixel_type), buffer);
}

const AVSValue& Argument(const AVSValue& args, int index) {
  // Static because a reference to it is returned, so it must outlive the call.
  static const AVSValue undefined;
  return index < args.ArraySize() ? args[index] : undefined;
}

}  // namespace

std::string FilterErrorHint(std::string_view function, std::string_view message,
                            const AVSValue& args) {
  if (SameName(function, "Velmor")) {
    if (message == "Velmor: invalid differencing mode" && Argument(args, 1).IsInt()) {
      return ": mode is " + std::to_string(Argument(args, 1).AsInt()) +
             ", and the modes are 1 to 6";
    }
    if (message == "Velmor: RGB32 or YUY2 data only") {
      return ": the clip is " + DescribeClip(Argument(args, 0));
    }
    if (message == "Velmor: sorry RGB32 not yet supported") {
      return ": the clip is " + DescribeClip(Argument(args, 0)) +
             "; a motion mask needs a YUY2 clip (VideoSource gives one by default)";
    }
  } else if (SameName(function, "MaskedMix")) {
    if (message == "MaskedMix: Incompatible clips" ||
        message == "MaskedMix: RGB32 or YUY2 data only") {
      return ": base " + DescribeClip(Argument(args, 0)) + ", overlay " +
             DescribeClip(Argument(args, 1)) + ", mask " + DescribeClip(Argument(args, 2));
    }
  }
  return "";
}

}  // namespace velmor::host
