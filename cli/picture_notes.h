// SPDX-License-Identifier: MIT
// What velmor-run says when its output cannot keep how the footage is shown: a turn a player
// would give the pictures, or their field order, that the output's file has no place for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/media/picture_tags.h"
#include "host/output/output_kind.h"

namespace velmor::cli {

// One line for each of footage's turn and field order that an output of kind named target does
// not keep (a PNG picture keeps no turn, and has no field order to keep).
// codec: the encoder the output is written with ("" for the uncompressed kinds).
std::vector<std::string> PictureNotes(const media::PictureTags& footage, output::OutputKind kind,
                                      const std::string& codec, const std::string& target);

}  // namespace velmor::cli
