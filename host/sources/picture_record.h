// SPDX-License-Identifier: MIT
// How the VideoSources of a process say their pictures are shown (their turn and field order),
// kept so that a run whose sources agree carries that to its outputs.
#pragma once

#include <vector>

#include "host/media/picture_tags.h"

struct AVStream;

namespace velmor::host {

// Reads the stream's display matrix (or, without one, its "rotate" tag) and its field order,
// and keeps the description among those of the sources opened so far.
void RecordPictureTags(const AVStream& stream);

// The descriptions of the VideoSources opened in this process, one entry per distinct one.
std::vector<media::PictureTags> OpenedVideoPictures();

}  // namespace velmor::host
