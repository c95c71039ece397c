// SPDX-License-Identifier: MIT
#include "host/output/preview.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/mask_marks.h"
#include "host/media/ffmpeg.h"

namespace velmor::output {
namespace {

using media::MediaError;

// Draws clip frames into packed RGB pictures, one panel at a time. The public functions size and
// allocate the picture; the Draw helpers then write in place into the columns from left to left +
// width, over the full height, and never resize it. Pictures go through swscale, while masks and
// marks are sampled pixel by pixel so that their values are not blended. Marks are mixed with what
// is already there, so the picture beneath them has to be drawn first. Each helper gets its frame
// here, where the format and the frame number are settled.
PVideoFrame FrameOf(IScriptEnvironment* env, const PClip& clip, int n) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.IsYUY2() && !vi.IsRGB32()) throw MediaError("a preview needs YUY2 or RGB32 clips");
  if (vi.num_frames <= 0) throw MediaError("a preview needs clips with frames");
  // A number past the end shows the last frame: 50 in a clip of 10 becomes 9. The check above
  // keeps the upper bound from falling below 0, which std::clamp does not allow.
  return clip->GetFrame(std::clamp(n, 0, vi.num_frames - 1), env);
}

// A picture panel: the clip's frame converted to RGB and scaled to the panel's size. swscale
// loads and stores whole vectors, past the end of a row, so it reads from a copy of the frame's
// rows with room after each (a host frame's rows may end right at the end of its memory) and
// writes into a buffer of its own likewise; the panel's bytes are copied into the sheet.
void DrawPicture(IScriptEnvironment* env, const PClip& clip, int n, RgbImage& sheet, int left,
                 int width) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const PVideoFrame frame = FrameOf(env, clip, n);
  media::Scaler scaler =
      media::NewConverter(vi.width, vi.height, vi.IsYUY2() ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGRA,
                          width, sheet.height, AV_PIX_FMT_RGB24);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  // Rounds up to a multiple of 64 that leaves at least 64 bytes after the row. A panel 100 pixels
  // wide has rows of 300 bytes, and (300 + 127) / 64 * 64 gives a pitch of 384.
  const std::size_t pitch = (rowBytes + 64 + 63) / 64 * 64;
  const auto height = static_cast<std::size_t>(sheet.height);
  std::vector<uint8_t> panel(pitch * height);
  const auto frameRow = static_cast<std::size_t>(frame->GetRowSize());
  const std::size_t framePitch = (frameRow + 64 + 63) / 64 * 64;
  std::vector<uint8_t> rows(framePitch * static_cast<std::size_t>(vi.height));
  for (int y = 0; y < vi.height; ++y) {
    // Copies only the row's own bytes, not a whole pitch, which on the last row could read past
    // the frame's memory.
    std::memcpy(rows.data() + static_cast<std::size_t>(y) * framePitch,
                frame->GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(), frameRow);
  }
  // Both formats are packed, so only the first plane is used, but swscale takes arrays of four.
  const uint8_t* src[4] = {rows.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(framePitch), 0, 0, 0};
  uint8_t* dst[4] = {panel.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(pitch), 0, 0, 0};
  // sws_scale returns the number of rows it wrote, so anything but the full height is a failure.
  if (sws_scale(scaler.get(), src, srcStride, 0, vi.height, dst, dstStride) != sheet.height)
    throw MediaError("cannot convert a frame for the preview");
  const std::size_t sheetRow = static_cast<std::size_t>(sheet.width) * 3;
  for (std::size_t y = 0; y < height; ++y) {
    // Sheet rows have no padding. In a sheet 300 pixels wide, row 2 starts at byte 1800, and a
    // panel at left 100 starts at byte 2100 of it.
    std::memcpy(sheet.pixels.data() + y * sheetRow + static_cast<std::size_t>(left) * 3,
                panel.data() + y * pitch, rowBytes);
  }
}

// The mask panel, as grey levels, scaled to the panel by picking the nearest pixel.
void DrawMask(IScriptEnvironment* env, const PClip& clip, int n, RgbImage& sheet, int left,
              int width) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const PVideoFrame frame = FrameOf(env, clip, n);
  for (int y = 0; y < sheet.height; ++y) {
    // Rounds down, so sy stays below vi.height: with 480 mask rows on 240 sheet rows, y 239 reads
    // row 478. The product is taken in long long because two large sizes could overflow an int.
    const int sy = static_cast<int>(static_cast<long long>(y) * vi.height / sheet.height);
    const unsigned char* row =
        frame->GetReadPtr() + static_cast<std::ptrdiff_t>(sy) * frame->GetPitch();
    unsigned char* out =
        sheet.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(sheet.width) +
                               static_cast<std::size_t>(left)) *
                                  3;
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * vi.width / width);
      unsigned char level;
      if (vi.IsYUY2()) {
        // YUY2 has two bytes a pixel with luma first, so the chroma bytes are skipped.
        level = row[sx * 2];
      } else {
        const unsigned char* p = row + sx * 4;
        level = (p[0] | p[1] | p[2] | p[3]) != 0 ? 255 : 0;
      }
      std::memset(out + x * 3, level, 3);
    }
  }
}

// Highlights, on the panel at left, the pixels that clip's frame n marks (nearest pixel).
void DrawMarks(IScriptEnvironment* env, const PClip& clip, int n, RgbImage& sheet, int left,
               int width) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const PVideoFrame frame = FrameOf(env, clip, n);
  const int height = sheet.height;
  const auto index = [&](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
  };
  // Marks are gathered for the whole panel before any pixel is coloured, because the edge test
  // also looks at neighbours to the right and below.
  std::vector<unsigned char> marked(index(0, height));
  for (int y = 0; y < height; ++y) {
    const int sy = static_cast<int>(static_cast<long long>(y) * vi.height / height);
    const unsigned char* row =
        frame->GetReadPtr() + static_cast<std::ptrdiff_t>(sy) * frame->GetPitch();
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * vi.width / width);
      marked[index(x, y)] = host::MarkedPixel(row, sx, vi.IsYUY2());
    }
  }
  const auto at = [&](int x, int y) {
    // Places outside the panel count as marked, so a region cut off by the border gets no edge
    // line along it. The bounds are tested first, since index would wrap on a negative coordinate.
    return x < 0 || y < 0 || x >= width || y >= height || marked[index(x, y)];
  };
  for (int y = 0; y < height; ++y) {
    unsigned char* out =
        sheet.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(sheet.width) +
                               static_cast<std::size_t>(left)) *
                                  3;
    for (int x = 0; x < width; ++x) {
      if (!at(x, y)) continue;
      const bool edge = !at(x - 1, y) || !at(x + 1, y) || !at(x, y - 1) || !at(x, y + 1);
      unsigned char* p = out + x * 3;
      // Chosen before the loop overwrites p. For (200, 50, 180) the lower of red and blue is 130
      // above green, so the mark is green, and inside a region the pixel becomes (100, 152, 90).
      const unsigned char* colour = MarkColour(p);
      for (int c = 0; c < 3; ++c) {
        p[c] = edge ? colour[c] : static_cast<unsigned char>((p[c] + colour[c]) / 2);
      }
    }
  }
}

}  // namespace

RgbImage RenderPreviewSheet(IScriptEnvironment* env, const PreviewClips& clips, int n) {
  if (!clips.source || !clips.mask || !clips.result)
    throw MediaError("a preview needs a source, a mask and a result");
  media::QuietLogging();
  // The result sets the panel size, so the sheet is three of its widths across: a 640x480 result
  // gives 1920x480, with panels at 0, 640 and 1280.
  const VideoInfo& vi = clips.result->GetVideoInfo();
  RgbImage sheet;
  sheet.width = vi.width * 3;
  sheet.height = vi.height;
  sheet.pixels.assign(
      static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height) * 3, 0);
  DrawPicture(env, clips.source, n, sheet, 0, vi.width);
  DrawMask(env, clips.mask, n, sheet, vi.width, vi.width);
  if (clips.resultIsMask) {
    DrawPicture(env, clips.source, n, sheet, vi.width * 2, vi.width);
    // Has to follow DrawPicture, which would otherwise paint over the marks.
    DrawMarks(env, clips.result, n, sheet, vi.width * 2, vi.width);
  } else {
    DrawPicture(env, clips.result, n, sheet, vi.width * 2, vi.width);
  }
  return sheet;
}

RgbImage RenderPicture(IScriptEnvironment* env, const PClip& clip, int n) {
  media::QuietLogging();
  const VideoInfo& vi = clip->GetVideoInfo();
  RgbImage picture;
  picture.width = vi.width;
  picture.height = vi.height;
  picture.pixels.assign(
      static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3, 0);
  // A sheet of a single panel: left is 0 and the width is the clip's own, so only the pixel format
  // changes.
  DrawPicture(env, clip, n, picture, 0, vi.width);
  return picture;
}

void DrawMarksOn(IScriptEnvironment* env, const PClip& mask, int n, RgbImage& picture) {
  // Treats the whole picture as one panel; its pixels must already be filled, as they are read for
  // the blend and the choice of colour.
  DrawMarks(env, mask, n, picture, 0, picture.width);
}

}  // namespace velmor::output
