// SPDX-License-Identifier: MIT
#include "host/sources/video_format.h"

#include <cstdio>

#include "host/signature.h"

namespace velmor::host {

// Translates between script pixel type names and VideoInfo codes, describes frames for messages,
// and builds a checked VideoInfo from a script's settings. MakeVideoInfo relies on ParsePixelType
// returning UNKNOWN for a null or unlisted name, and DescribeFrame relies on PixelTypeName for its
// text.
unsigned char ParsePixelType(const char* name) {
  if (!name) return VideoInfo::UNKNOWN;
  if (SameName(name, "YUY2")) return VideoInfo::YUY2;
  if (SameName(name, "RGB32")) return VideoInfo::BGR32;
  return VideoInfo::UNKNOWN;
}

// The result is either a literal or buffer itself, so buffer must outlive its use. The fallback
// needs five bytes with its terminator, as in "0x07".
const char* PixelTypeName(unsigned char pixelType, char (&buffer)[8]) {
  switch (pixelType) {
    case VideoInfo::YUY2:
      return "YUY2";
    case VideoInfo::BGR32:
      return "RGB32";
    case VideoInfo::BGR24:
      return "RGB24";
    default:
      std::snprintf(buffer, sizeof buffer, "0x%02X", pixelType);
      return buffer;
  }
}

std::string DescribeFrame(int width, int height, unsigned char pixelType, std::size_t bufferBytes) {
  VideoInfo frame{};
  frame.width = width;
  frame.height = height;
  frame.pixel_type = pixelType;
  const std::int64_t own = FrameBytes(frame);
  char type[8];
  return std::to_string(width) + "x" + std::to_string(height) + " " +
         PixelTypeName(pixelType, type) + " frame of " +
         std::to_string(own > 0 ? static_cast<std::size_t>(own) : bufferBytes) + " bytes";
}

// The order of the checks matters: the size limit needs a known type for its bytes per pixel and a
// positive height to divide by.
VideoInfo MakeVideoInfo(IScriptEnvironment& env, const char* source, int width, int height,
                        const char* pixelType, int fpsNumerator, int fpsDenominator,
                        int frameCount) {
  const unsigned char type = ParsePixelType(pixelType);
  if (type == VideoInfo::UNKNOWN) {
    env.ThrowError("%s: unknown pixel type \"%s\" (use YUY2 or RGB32)", source,
                   pixelType ? pixelType : "");
  }
  if (width <= 0 || height <= 0) {
    env.ThrowError("%s: width and height must be positive, not %dx%d", source, width, height);
  }
  // YUY2 stores pixels in pairs that share their chroma.
  if (type == VideoInfo::YUY2 && width % 2 != 0) {
    env.ThrowError("%s: YUY2 needs an even width, not %d", source, width);
  }
  // The type's low three bits give its bytes per pixel; as a 64-bit value it also widens the
  // product below. For 3840x2160 YUY2, 7680 is compared with 1073741824 / 2160 = 497102, and
  // passes.
  const std::int64_t bytesPerPixel = type & 7;
  // Divided, not multiplied: width * height alone can pass any 64-bit bound.
  if (width * bytesPerPixel > kMaxFrameBytes / height) {
    env.ThrowError("%s: a %dx%d frame is too large", source, width, height);
  }
  if (fpsNumerator <= 0 || fpsDenominator <= 0) {
    env.ThrowError("%s: the frame rate must be positive, not %d/%d", source, fpsNumerator,
                   fpsDenominator);
  }
  // Zeroed first, so the fields not set below, audio included, stay zero.
  VideoInfo info{};
  info.width = width;
  info.height = height;
  info.fps_numerator = static_cast<unsigned>(fpsNumerator);
  info.fps_denominator = static_cast<unsigned>(fpsDenominator);
  info.num_frames = frameCount;
  info.pixel_type = type;
  info.field_based = false;
  return info;
}

}  // namespace velmor::host
