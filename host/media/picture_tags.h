// SPDX-License-Identifier: MIT
// What a video source says of how its pictures are shown, carried to the outputs as its colours
// are (colour_tags.h): the turn a player gives them and the order of their fields. Plain integers
// with FFmpeg's meanings, so that code without FFmpeg's headers can pass them on.
#pragma once

namespace velmor::media {

// FFmpeg's AVFieldOrder values: the field coded first, then the one shown first.
inline constexpr int kFieldOrderUnknown = 0;
inline constexpr int kFieldOrderProgressive = 1;
inline constexpr int kFieldOrderTopFirst = 2;             // tt
inline constexpr int kFieldOrderBottomFirst = 3;          // bb
inline constexpr int kFieldOrderTopCodedBottomShown = 4;  // tb
inline constexpr int kFieldOrderBottomCodedTopShown = 5;  // bt

struct PictureTags {
  // The display matrix's turn, counterclockwise in degrees as FFmpeg reads it: 0, 90, 180 or
  // 270. A matrix that also mirrors, or turns by another angle, is not carried (0).
  int rotation = 0;
  int fieldOrder = kFieldOrderUnknown;
  bool operator==(const PictureTags&) const = default;

  bool Interlaced() const {
    return fieldOrder >= kFieldOrderTopFirst && fieldOrder <= kFieldOrderBottomCodedTopShown;
  }
  // The field shown first is the top one.
  bool TopFieldFirst() const {
    return fieldOrder == kFieldOrderTopFirst || fieldOrder == kFieldOrderTopCodedBottomShown;
  }
  // The interlacing letter of a YUV4MPEG2 header: p, t or b.
  char Y4mInterlacing() const { return !Interlaced() ? 'p' : TopFieldFirst() ? 't' : 'b'; }
};

}  // namespace velmor::media
