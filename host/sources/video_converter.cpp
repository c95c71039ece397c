// SPDX-License-Identifier: MIT
#include "host/sources/video_converter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmor::host {

VideoConverter::VideoConverter(std::string name, int width, int height, AVPixelFormat format)
    : name_(std::move(name)), width_(width), height_(height), format_(format) {}

void VideoConverter::Convert(const AVFrame& frame, unsigned char* dst, int pitch) const {
  std::unique_ptr<Scaler> converter = Take(frame);
  uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int strides[4] = {pitch, 0, 0, 0};
  const int rows = sws_scale(converter->scaler.get(), frame.data, frame.linesize, 0, frame.height,
                             planes, strides);
  GiveBack(std::move(converter));
  if (rows != height_) throw media::MediaError("'" + name_ + "': cannot convert a decoded frame");
}

std::unique_ptr<VideoConverter::Scaler> VideoConverter::Take(const AVFrame& frame) const {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  // A damaged file can give any number here: read as plain ints, never as the enums.
  int colorspace = 0, range = 0;
  std::memcpy(&colorspace, &frame.colorspace, sizeof colorspace);
  std::memcpy(&range, &frame.color_range, sizeof range);
  const auto fits = [&](const Scaler& c) {
    return c.format == format && c.width == frame.width && c.height == frame.height &&
           c.colorspace == colorspace && c.range == range;
  };
  std::unique_ptr<Scaler> converter;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [&](const std::unique_ptr<Scaler>& c) { return fits(*c); });
    if (it == idle_.end() && !idle_.empty()) it = idle_.begin();
    if (it != idle_.end()) {
      converter = std::move(*it);
      idle_.erase(it);
    }
  }
  if (converter && fits(*converter)) return converter;
  if (!converter) converter = std::make_unique<Scaler>();
  // A file of odd width feeds YUY2 its even part: the last column is left out, not scaled in.
  const int fromWidth = frame.width == width_ + 1 ? width_ : frame.width;
  converter->scaler =
      media::NewConverter(fromWidth, frame.height, format, width_, height_, format_);
  // As ffmpeg's own scaler: the picture's matrix (BT.601 when untagged or unknown) and its
  // range when tagged; the host's format keeps its own range.
  int* inverse = nullptr;
  int* table = nullptr;
  int fromFull = 0, toFull = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(converter->scaler.get(), &inverse, &fromFull, &table, &toFull,
                           &brightness, &contrast, &saturation);
  const int* matrix = sws_getCoefficients(colorspace);
  if (range == AVCOL_RANGE_MPEG || range == AVCOL_RANGE_JPEG) fromFull = range == AVCOL_RANGE_JPEG;
  sws_setColorspaceDetails(converter->scaler.get(), matrix, fromFull, matrix, toFull, brightness,
                           contrast, saturation);
  converter->format = format;
  converter->width = frame.width;
  converter->height = frame.height;
  converter->colorspace = colorspace;
  converter->range = range;
  return converter;
}

void VideoConverter::GiveBack(std::unique_ptr<Scaler> scaler) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(scaler));
}

}  // namespace velmor::host
