// SPDX-License-Identifier: MIT
// The bytes of image in a row of the elements' formats, as the kernels take them.
#pragma once

#include <gst/video/video.h>

namespace velmor::gst {

// YUY2: whole pixel pairs (an odd width ends in a half-used pair); BGRx/BGRA: four bytes a pixel.
inline int ImageRowSize(const GstVideoInfo& info) {
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  return GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_YUY2 ? (width + 1) / 2 * 4 : width * 4;
}

}  // namespace velmor::gst
