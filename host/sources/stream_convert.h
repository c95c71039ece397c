// SPDX-License-Identifier: MIT
// The chroma layouts of a YUV4MPEG2 stream other than 8-bit 4:2:2 in the studio range, converted
// to YUY2 by libswscale as VideoSource converts a file's pictures: SWS_BICUBIC, the BT.601 matrix
// (the stream names none) and the stream's range. Builds without FFmpeg convert nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string>

namespace velmor::host {

class StreamConverter {
 public:
  virtual ~StreamConverter() = default;
  // Bytes of one frame's planes in the stream.
  virtual std::size_t FrameBytes() const = 0;
  // Reads one frame's planes from stream; returns the bytes read (fewer: the stream ended).
  virtual std::size_t Read(std::streambuf& stream) = 0;
  // The frame read last, as YUY2 rows of width * 2 bytes at pitch.
  virtual void Convert(unsigned char* dst, int pitch) = 0;
};

// A converter of width x height frames of the layout chroma (the C tag: "420jpeg", "444", ...,
// or "422" in the full range), or none where this build or the layout has none.
std::unique_ptr<StreamConverter> NewStreamConverter(const std::string& chroma, bool fullRange,
                                                    int width, int height);

}  // namespace velmor::host
