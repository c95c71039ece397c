// SPDX-License-Identifier: MIT
#include "cli/picture_notes.h"

#include "host/output/video_output.h"

namespace velmor::cli {

namespace {

// The turn a player gives the pictures, in a user's words.
std::string TurnName(int counterclockwise) {
  switch (counterclockwise) {
    case 90:
      return "a quarter turn counterclockwise";
    case 180:
      return "half a turn";
    default:
      return "a quarter turn clockwise";
  }
}

}  // namespace

std::vector<std::string> PictureNotes(const media::PictureTags& footage, output::OutputKind kind,
                                      const std::string& codec, const std::string& target) {
  std::vector<std::string> notes;
  if (footage.rotation != 0 && !output::HoldsRotation(kind)) {
    notes.push_back("'" + target + "' is not shown with " + TurnName(footage.rotation) +
                    " as the source is: this output cannot hold the rotation, so the rotation was "
                    "not kept (.mp4 keeps it; --autorotate turns the pixels)");
  }
  // A picture is one frame: it has no order of fields to keep.
  if (footage.Interlaced() && kind != output::OutputKind::kPng &&
      !output::HoldsFieldOrder(kind, codec)) {
    notes.push_back("'" + target + "' is not tagged interlaced (" +
                    (footage.TopFieldFirst() ? "top" : "bottom") +
                    " field first) as the source is: this output cannot hold the field order, "
                    "so the field order was not kept (.mkv, .y4m and .mp4 with libx264 keep it)");
  }
  return notes;
}

}  // namespace velmor::cli
