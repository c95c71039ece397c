// Rendering a clip frame by frame into a sink. RawFrameSink writes each frame's rows packed
// (row size bytes per row, no padding), frame after frame; other formats are further sinks.
#pragma once

#include <vector>

#include "cli/output_file.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Begin(const VideoInfo& vi) { (void)vi; }
  virtual void WriteFrame(const VideoFrame& frame) = 0;
  virtual void Finish() {}
};

class RawFrameSink : public FrameSink {
 public:
  explicit RawFrameSink(OutputFile& file) : file_(file) {}
  void WriteFrame(const VideoFrame& frame) override;
  void Finish() override { file_.Commit(); }

 private:
  OutputFile& file_;
  std::vector<unsigned char> packed_;
};

// Asks the clip for every frame in order and hands each to sink (none: frames are rendered and
// dropped). A frame whose size does not match the clip's VideoInfo is an error.
void RenderClip(IClip& clip, IScriptEnvironment& env, FrameSink* sink);

// Throws std::runtime_error unless frame n has the size vi gives.
void CheckFrame(const PVideoFrame& frame, const VideoInfo& vi, int n);

}  // namespace velmor::cli
