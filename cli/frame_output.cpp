#include "cli/frame_output.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace velmor::cli {

void RawFrameSink::WriteFrame(const VideoFrame& frame) {
  const auto rowSize = static_cast<std::size_t>(frame.GetRowSize());
  const auto height = static_cast<std::size_t>(frame.GetHeight());
  const unsigned char* src = frame.GetReadPtr();
  if (static_cast<std::size_t>(frame.GetPitch()) == rowSize) {  // already packed
    file_.Write(src, rowSize * height);
    return;
  }
  packed_.resize(rowSize * height);
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(packed_.data() + y * rowSize, src, rowSize);
    src += frame.GetPitch();
  }
  file_.Write(packed_.data(), packed_.size());
}

void CheckFrame(const PVideoFrame& frame, const VideoInfo& vi, int n) {
  if (!frame || frame->GetRowSize() != vi.RowSize() || frame->GetHeight() != vi.height) {
    throw std::runtime_error("frame " + std::to_string(n) + " does not have the clip's size");
  }
}

void RenderClip(IClip& clip, IScriptEnvironment& env, FrameSink* sink) {
  const VideoInfo vi = clip.GetVideoInfo();
  if (sink) sink->Begin(vi);
  for (int n = 0; n < vi.num_frames; ++n) {
    const PVideoFrame frame = clip.GetFrame(n, &env);
    CheckFrame(frame, vi, n);
    if (sink) sink->WriteFrame(*frame.get());
  }
  if (sink) sink->Finish();
}

}  // namespace velmor::cli
