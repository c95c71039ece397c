// SPDX-License-Identifier: MIT
// The kinds of file velmor-run writes, told by the output's extension.
#pragma once

namespace velmor::output {

enum class OutputKind {
  kRaw,       // anything not below: the frames' bytes, written by the caller
  kMatroska,  // .mkv: FFV1, lossless, unless another encoder is chosen (encoder_settings.h)
  kAvi,       // .avi: the same
  kMp4,       // .mp4: H.264 through libx264 when FFmpeg has it, else MPEG-4 Visual (mpeg4)
  kY4m,       // .y4m: uncompressed planar YUV (4:2:2 from YUY2, 4:4:4 from RGB32)
  kPng,       // .png: the first frame written, as 8-bit RGB
};

}  // namespace velmor::output
