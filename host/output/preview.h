// SPDX-License-Identifier: MIT
// The preview sheet: one frame of a source, its motion mask and the script's result, side by
// side in one RGB picture, so a mode and a strength can be judged before a whole run.
#pragma once

#include <vector>

#include "plugin/avisynth.h"

namespace velmor::output {

struct PreviewClips {
  PClip source;
  PClip mask;
  PClip result;
  // The result is itself a mask: its panel shows the source with the result's marks on it.
  bool resultIsMask = false;
};

// How a marked pixel shows on a picture: blended half way to a highlight colour, or, on the edge
// of a marked region (a neighbour above, below, left or right unmarked), in that colour. The
// colour is magenta, which footage seldom holds, and green on pixels that are already magenta
// (red and blue both more than 64 above green), so the marks read on any picture.
inline const unsigned char* MarkColour(const unsigned char* rgb) {
  static constexpr unsigned char kMagenta[3] = {255, 0, 255};
  static constexpr unsigned char kGreen[3] = {0, 255, 0};
  const int lowest = rgb[0] < rgb[2] ? rgb[0] : rgb[2];
  return lowest - rgb[1] > 64 ? kGreen : kMagenta;
}

// 8-bit RGB, rows packed (width * 3 bytes), top row first.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Frame n (clamped to each clip) of source, mask and result, left to right; every panel is the
// result's size (the others are scaled to it). The mask is drawn as grey levels: a YUY2 mask's
// luma bytes, or for an RGB32 mask white where a pixel's word is not zero and black where it
// is, so a marked pixel shows white. When clips.resultIsMask, the result panel is the source
// with the pixels the result marks (read as MaskedMix reads a mask) highlighted as above.
// Throws media::MediaError.
RgbImage RenderPreviewSheet(IScriptEnvironment* env, const PreviewClips& clips, int n);

// Frame n (clamped) of clip, YUY2 or RGB32, as an RGB picture of its own size. Throws
// media::MediaError.
RgbImage RenderPicture(IScriptEnvironment* env, const PClip& clip, int n);

// Highlights on picture, of mask's size, the pixels mask's frame n marks, as the sheet's result
// panel shows a mask's marks on the source. Throws media::MediaError.
void DrawMarksOn(IScriptEnvironment* env, const PClip& mask, int n, RgbImage& picture);

}  // namespace velmor::output
