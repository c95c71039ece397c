// SPDX-License-Identifier: MIT
// Y4MSource: frames of a YUV4MPEG2 stream, from a file or from standard input ("-"), read by the
// host itself on every build. The stream is read forward only, as the frames arrive: a pipe is
// never copied or read ahead of what is asked for by more than a few frames. The frames last read
// are kept in a small window, so that in-order requests and a filter's look at frame n - 1 are
// served; a request behind the window is an error that says the script reads the stream out of
// order. A regular file is counted when opened (its last frame checked whole); a pipe's length is
// not known until it ends, and a render ends with the stream's last frame. 8-bit 4:2:2 in the
// studio range maps to YUY2 byte for byte; builds with FFmpeg convert the other 8-bit layouts
// (StreamConverter), builds without it refuse them.
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "host/clip.h"
#include "host/sources/stream_convert.h"
#include "plugin/avisynth.h"

namespace velmor::host {

// What a YUV4MPEG2 header line says, checked: only what the source can carry is accepted.
struct Y4mHeader {
  int width = 0;
  int height = 0;
  unsigned fpsNumerator = 25;  // F, when the header has none
  unsigned fpsDenominator = 1;
  std::string chroma = "420jpeg";  // C, when the header has none
  bool fullRange = false;          // XCOLORRANGE=FULL
};

// Whether the frames of header map to YUY2 byte for byte: 8-bit 4:2:2 in the studio range.
inline bool MapsToYuy2(const Y4mHeader& header) {
  return header.chroma == "422" && !header.fullRange;
}

// Parses line (the header without its newline). On failure returns false with reason set to one
// lowercase clause, such as "its chroma layout 420jpeg is not 8-bit 4:2:2, ... (give ffmpeg
// -pix_fmt yuv422p)". With convert, the 8-bit layouts a StreamConverter takes (4:2:0, 4:1:1,
// 4:4:4, mono, 4:2:2 in the full range) are accepted too.
bool ParseY4mHeader(const std::string& line, Y4mHeader& header, std::string& reason,
                    bool convert = false);

// The frame count given to a clip whose stream's length is not known until it ends.
inline constexpr int kUnknownStreamLength = 1 << 30;

// Whether message is the error a stream source raises for a frame past the end of a stream that
// ended cleanly at a frame's boundary: a render stops there, having written every frame before.
bool IsStreamEnd(const char* message);

class Y4MSource : public HostClip {
 public:
  // Opens path ("-": standard input) and reads its header; every problem is raised through env as
  // "Y4MSource: ...".
  Y4MSource(IScriptEnvironment& env, const std::string& path);

  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  // Reads the next frame of the stream into a new frame of env, or raises why it cannot.
  PVideoFrame ReadFrame(IScriptEnvironment* env);
  // Reads a line up to its newline, at most limit bytes; false at the end of the stream.
  bool ReadLine(std::string& line, std::size_t limit);
  // Counts the frames of a regular file, checking each FRAME line and that the last is whole,
  // and goes back to the first frame.
  void CountFrames(IScriptEnvironment& env);
  // Remembers message as the stream's failure and raises it (ThrowError does not return).
  void Fail(IScriptEnvironment* env, const std::string& message);

  std::string path_;
  std::string name_;  // path_ for messages: "standard input" for "-"
  std::unique_ptr<std::streambuf> buffer_;
  VideoInfo vi_{};
  std::size_t planeBytes_ = 0;  // luma; each chroma plane holds half of it
  std::size_t frameBytes_ = 0;  // of one frame in the stream, after its FRAME line
  std::vector<unsigned char> planes_;
  std::unique_ptr<StreamConverter> converter_;      // for a stream that does not map to YUY2
  std::deque<std::pair<int, PVideoFrame>> window_;  // the frames read last, oldest first
  int next_ = 0;                                    // the next frame the stream holds
  std::string failure_;  // once reading failed, the stream's place is lost: every later request
                         // gets this
};

// Script form: Y4MSource(path).
inline constexpr const char* kY4MSourceParams = "s";
AVSValue CreateY4MSource(AVSValue args, void* userData, IScriptEnvironment* env);

}  // namespace velmor::host
