// SPDX-License-Identifier: MIT
// Checks shared by the host's sources: the size, pixel type and frame rate a script asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/avisynth.h"

namespace velmor::host {

// Largest frame a source makes, in bytes (frame buffers are sized by int).
inline constexpr std::int64_t kMaxFrameBytes = std::int64_t{1} << 30;

// "YUY2" or "RGB32", in any case; 0 when the name is neither.
unsigned char ParsePixelType(const char* name);

// "YUY2", "RGB32", ... for messages and reports; "0x.." for a type with no name.
const char* PixelTypeName(unsigned char pixelType, char (&buffer)[8]);

// A video-only VideoInfo after checking every field; a bad one raises "<source>: ..." through
// env. frameCount is not checked here.
VideoInfo MakeVideoInfo(IScriptEnvironment& env, const char* source, int width, int height,
                        const char* pixelType, int fpsNumerator, int fpsDenominator,
                        int frameCount);

// Bytes in one frame of info, rows packed without padding.
inline std::int64_t FrameBytes(const VideoInfo& info) {
  return static_cast<std::int64_t>(info.RowSize()) * info.height;
}

// A frame in the user's terms for messages, "3840x2160 YUY2 frame of 16588800 bytes": its own
// bytes, not those of the buffer that holds it (rows padded, a checked run's guard bytes);
// bufferBytes stands in where the pixel type's size is not known.
std::string DescribeFrame(int width, int height, unsigned char pixelType, std::size_t bufferBytes);

}  // namespace velmor::host
