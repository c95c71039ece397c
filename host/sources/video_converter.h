// SPDX-License-Identifier: MIT
// VideoSource's converter: decoded pictures into the clip's pixel format and size through
// swscale, with the picture's colour matrix and range as ffmpeg's own scaler takes them. It keeps
// a pool of scalers, each set up for pictures of one kind, so that any number of threads convert
// at once, each with a scaler of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/media/ffmpeg.h"

namespace velmor::host {

class VideoConverter {
 public:
  // Bytes swscale may write past the end of a row (32 seen in FFmpeg 5.1), with room to spare.
  static constexpr int kRowSlack = 64;

  // To width x height pictures of format (YUYV422 or BGRA); name is the file's, for messages.
  VideoConverter(std::string name, int width, int height, AVPixelFormat format);
  VideoConverter(const VideoConverter&) = delete;
  VideoConverter& operator=(const VideoConverter&) = delete;

  // The picture into dst, pitch bytes a row: the clip's rows, plus up to kRowSlack bytes past
  // each and one row more. From any thread, several at once; throws media::MediaError.
  void Convert(const AVFrame& frame, unsigned char* dst, int pitch) const;

 private:
  // A scaler set up for pictures of one kind: format, size, colour matrix and range.
  struct Scaler {
    media::Scaler scaler;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    int colorspace = 0;
    int range = 0;
  };

  // A scaler for pictures like frame, from those not in use (made or set up again when none
  // fits); given back after use.
  std::unique_ptr<Scaler> Take(const AVFrame& frame) const;
  void GiveBack(std::unique_ptr<Scaler> scaler) const;

  std::string name_;
  int width_;
  int height_;
  AVPixelFormat format_;
  mutable std::mutex mutex_;                           // guards idle_
  mutable std::vector<std::unique_ptr<Scaler>> idle_;  // scalers not in use
};

}  // namespace velmor::host
