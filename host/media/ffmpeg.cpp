// SPDX-License-Identifier: MIT
#include "host/media/ffmpeg.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace velmor::media {

// Turns FFmpeg's C conventions into the host's own: allocations come back as owning handles, and a
// failed one is thrown as MediaError, so callers need not test for null. Logging goes to a
// callback that runs on whichever thread FFmpeg logs from; it adds to one count for the process
// and keeps the text per thread. Both stay empty until QuietLogging has installed the callback, so
// that call has to come before the work whose errors are wanted.
std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

void OutputContextDeleter::operator()(AVFormatContext* context) const {
  if (!context) return;
  if (context->pb && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
  avformat_free_context(context);
}

Frame NewFrame() {
  Frame frame(av_frame_alloc());
  if (!frame) throw MediaError("out of memory for a frame");
  return frame;
}

Packet NewPacket() {
  Packet packet(av_packet_alloc());
  if (!packet) throw MediaError("out of memory for a packet");
  return packet;
}

Frame NewFrame(AVPixelFormat format, int width, int height) {
  Frame frame = NewFrame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  // av_frame_get_buffer reads the format and size from the frame, so they are set first; the 0
  // leaves the alignment to FFmpeg.
  if (const int rc = av_frame_get_buffer(frame.get(), 0); rc < 0)
    throw MediaError("cannot allocate a " + std::to_string(width) + "x" + std::to_string(height) +
                     " frame: " + ErrorText(rc));
  return frame;
}

Scaler NewConverter(int fromWidth, int fromHeight, AVPixelFormat from, int toWidth, int toHeight,
                    AVPixelFormat to) {
  Scaler scaler(sws_getContext(fromWidth, fromHeight, from, toWidth, toHeight, to, SWS_BICUBIC,
                               nullptr, nullptr, nullptr));
  if (!scaler) {
    // The name is null for a format FFmpeg does not know, and a std::string must not be built from
    // null, hence the "?".
    const char* fromName = av_get_pix_fmt_name(from);
    const char* toName = av_get_pix_fmt_name(to);
    throw MediaError(std::string("cannot convert ") + (fromName ? fromName : "?") + " to " +
                     (toName ? toName : "?"));
  }
  return scaler;
}

namespace {

std::atomic<unsigned long> loggedErrors{0};
// The last error FFmpeg logged on this thread, for a message that says more than its error code.
thread_local std::string lastError;

// Prints nothing; counts the errors and keeps the thread's last one.
void CountErrors(void*, int level, const char* format, va_list args) {
  // FFmpeg's levels rise as messages matter less, so this drops warnings and below. The test is
  // needed because av_log_set_level binds only FFmpeg's default callback.
  if (level > AV_LOG_ERROR) return;
  loggedErrors.fetch_add(1, std::memory_order_relaxed);
  char text[256];
  if (!format || std::vsnprintf(text, sizeof text, format, args) < 0) return;
  std::string_view line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  // A message of nothing but line ends is counted, yet leaves the earlier text in place.
  if (!line.empty()) lastError.assign(line);
}

}  // namespace

void QuietLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(CountErrors);
  });
}

unsigned long LoggedErrors() {
  return loggedErrors.load(std::memory_order_relaxed);
}

std::string TakeLoggedError() {
  // Empties the text as it hands it over, so one error is not reported twice.
  return std::exchange(lastError, std::string());
}

}  // namespace velmor::media
