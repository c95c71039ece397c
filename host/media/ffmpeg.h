// SPDX-License-Identifier: MIT
// Owning handles for the FFmpeg objects the host uses, and FFmpeg's error codes as text. Every
// object made through libavformat, libavcodec or libswscale is held by one of these, so an early
// return or a thrown error frees it.
#pragma once

#include <memory>
#include <string>

#include "host/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace velmor::media {

// FFmpeg's description of an error code ("Invalid data found when processing input").
std::string ErrorText(int code);

struct InputContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const;  // closes the file too, when one is open
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

using InputContext = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Scaler = std::unique_ptr<SwsContext, ScalerDeleter>;

// These throw MediaError when FFmpeg is out of memory.
Frame NewFrame();
Packet NewPacket();
// A frame with its own buffers of the given format and size.
Frame NewFrame(AVPixelFormat format, int width, int height);

// A converter from one format and size to another. Between the same sizes swscale takes its exact
// unscaled paths where it has them, so packed and planar forms of one format convert without loss.
Scaler NewConverter(int fromWidth, int fromHeight, AVPixelFormat from, int toWidth, int toHeight,
                    AVPixelFormat to);

// Silences FFmpeg's own logging (the host reports failures itself), keeping only a count of the
// errors FFmpeg would have logged.
void QuietLogging();

// Errors FFmpeg has logged in this process since QuietLogging (a decoder that conceals damage
// says so only there).
unsigned long LoggedErrors();

// The last error FFmpeg logged on the calling thread since the last call, without its line end;
// "" when there was none. What it says is often more than its error code ("moov atom not found"
// where the code says "Invalid data found when processing input").
std::string TakeLoggedError();

}  // namespace velmor::media
