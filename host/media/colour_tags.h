// SPDX-License-Identifier: MIT
// What a video source says of its pixels' colours, carried to the outputs so that a BT.709 clip
// written again says BT.709. The values are FFmpeg's (AVColorPrimaries,
// AVColorTransferCharacteristic, AVColorSpace), kept as integers so that code without FFmpeg's
// headers can pass them on; -1 where the source said nothing.
#pragma once

#include <vector>

namespace velmor::media {

struct ColourTags {
  int primaries = -1;
  int transfer = -1;
  int yuvMatrix = -1;  // the matrix of the YUV frames made from the source
  bool operator==(const ColourTags&) const = default;
};

}  // namespace velmor::media
