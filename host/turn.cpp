// SPDX-License-Identifier: MIT
#include "host/turn.h"

#include <stdexcept>
#include <string>

namespace velmor::host {
namespace {

// Turns a clip's frames by whole quarter turns, for YUY2 and RGB32. The Turned constructor checks
// the format and works out the output size; GetFrame then fetches the child's frame and hands it
// to the row loop for that format. Both loops walk the output and ask SourceOf which source pixel
// belongs at each place, so every output pixel is written once.
struct Point {
  int x, y;
};

// The source pixel that output pixel (x, y) shows, in a width x height source turned quarterTurns
// counterclockwise.
Point SourceOf(int x, int y, int width, int height, int quarterTurns) {
  // With a 4 x 2 source and one quarter turn, output (0, 0) shows source (3, 0) and output (1, 0)
  // shows (3, 1).
  switch (quarterTurns) {
    case 1:  // the source's right column becomes the top row
      return {width - 1 - y, x};
    case 2:
      return {width - 1 - x, height - 1 - y};
    default:  // 3: the source's left column becomes the top row, read bottom up
      return {y, height - 1 - x};
  }
}

}  // namespace

void turn_yuy2_c(const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst,
                 int dstPitch, int quarterTurns) {
  const bool quarter = quarterTurns % 2 == 1;
  const int outWidth = quarter ? height : width;
  const int outHeight = quarter ? width : height;
  const auto at = [&](Point p) { return src + static_cast<std::ptrdiff_t>(p.y) * srcPitch; };
  for (int y = 0; y < outHeight; ++y) {
    uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * dstPitch;
    for (int x = 0; x < outWidth; x += 2) {
      const Point left = SourceOf(x, y, width, height, quarterTurns);
      const Point right = SourceOf(x + 1, y, width, height, quarterTurns);
      // Four bytes hold two pixels as Y0 U Y1 V, so x / 2 picks the group and x % 2 the luma: x =
      // 3 reads byte 2 of group 1. In a half turn a and b are the same group, and the mean leaves
      // its chroma unchanged.
      const uint8_t* a = at(left) + 4 * (left.x / 2);  // the source pair of each pixel
      const uint8_t* b = at(right) + 4 * (right.x / 2);
      row[2 * x] = a[(left.x % 2) * 2];
      row[2 * x + 1] = static_cast<uint8_t>((a[1] + b[1] + 1) >> 1);
      row[2 * x + 2] = b[(right.x % 2) * 2];
      row[2 * x + 3] = static_cast<uint8_t>((a[3] + b[3] + 1) >> 1);
    }
  }
}

void turn_rgb32_c(const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst,
                  int dstPitch, int quarterTurns) {
  const bool quarter = quarterTurns % 2 == 1;
  const int outWidth = quarter ? height : width;
  const int outHeight = quarter ? width : height;
  for (int y = 0; y < outHeight; ++y) {
    uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * dstPitch;
    for (int x = 0; x < outWidth; ++x) {
      const Point p = SourceOf(x, y, width, height, quarterTurns);
      const uint8_t* pixel = src + static_cast<std::ptrdiff_t>(p.y) * srcPitch + 4 * p.x;
      for (int i = 0; i < 4; ++i) row[4 * x + i] = pixel[i];
    }
  }
}

// vi_ is read through child_, which is declared first and so already set; the parameter has been
// moved from by then.
Turned::Turned(PClip child, int degrees)
    : child_(std::move(child)), quarterTurns_(degrees / 90 % 4), vi_(child_->GetVideoInfo()) {
  if (!vi_.IsYUY2() && !vi_.IsRGB32())
    throw std::runtime_error("--autorotate turns YUY2 and RGB32 clips only");
  if (quarterTurns_ % 2 == 1) {
    if (vi_.IsYUY2() && vi_.height % 2 != 0) {
      throw std::runtime_error(
          "--autorotate: a YUY2 clip turned a quarter needs an even height (its new width), not " +
          std::to_string(vi_.height));
    }
    std::swap(vi_.width, vi_.height);
  }
}

PVideoFrame AVS_STDCALL Turned::GetFrame(int n, IScriptEnvironment* env) {
  const PVideoFrame source = child_->GetFrame(n, env);
  // Needed before the loops: SourceOf would treat 0 as three quarters.
  if (quarterTurns_ == 0) return source;
  PVideoFrame turned = env->NewVideoFrame(vi_);
  // The loops take the source's size, and vi_ has its sides swapped after an odd turn.
  const VideoInfo& in = child_->GetVideoInfo();
  const auto turn = vi_.IsYUY2() ? turn_yuy2_c : turn_rgb32_c;
  turn(source->GetReadPtr(), source->GetPitch(), in.width, in.height, turned->GetWritePtr(),
       turned->GetPitch(), quarterTurns_);
  return turned;
}

}  // namespace velmor::host
