// SPDX-License-Identifier: MIT
// Rendering a clip frame by frame into a sink. RawFrameSink writes each frame's rows packed
// (row size bytes per row, no padding), frame after frame; OpenFrameSink picks the sink an
// output's file extension asks for (raw, a video file or a PNG picture).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/engine/render_engine.h"
#include "host/environment.h"
#include "host/memory_budget.h"
#include "host/output/encoder_settings.h"
#include "host/output/output_file.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Begin(const VideoInfo& vi) { (void)vi; }
  virtual void WriteFrame(const VideoFrame& frame) = 0;
  virtual void Finish() {}
  // The most frames the sink takes; a render asking for more is an error.
  virtual int MaxFrames() const { return -1; }
};

class RawFrameSink : public FrameSink {
 public:
  // commit: Finish() commits file; else the caller does, once its other outputs are written too.
  explicit RawFrameSink(output::OutputFile& file, bool commit = true)
      : file_(file), commit_(commit) {}
  void WriteFrame(const VideoFrame& frame) override;
  void Finish() override {
    if (commit_) file_.Commit();
  }

 private:
  output::OutputFile& file_;
  bool commit_;
  std::vector<unsigned char> packed_;
};

// What -c asks the output to be, whatever its name.
enum class Container {
  kByName,  // by the target's extension; standard output takes raw frames
  kY4m,     // YUV4MPEG2 (-c y4m), to any target, standard output too
};

// The sink for the output target, by its extension (see output::OutputKindFor) or the container
// asked for: raw frames into file, YUV4MPEG2, or a video or PNG writer on file's temporary file
// (the target itself when written in place). Finish() commits file unless commit is false (the
// caller then commits it, once every output of the run is written). Throws media::MediaError
// when this build cannot write the kind. encoder: the codec and quality of a video file; budget:
// the run's, which a video file's encoder charges its own memory to when it opens (Begin).
std::unique_ptr<FrameSink> OpenFrameSink(output::OutputFile& file, const std::string& target,
                                         Container container = Container::kByName,
                                         bool commit = true,
                                         const output::EncoderSettings& encoder = {},
                                         std::shared_ptr<host::MemoryBudget> budget = nullptr);

// Which frames a render asks for: count frames from first; a count of -1 (or one past the
// clip's end) goes to the last frame.
struct RenderOptions {
  int first = 0;
  int count = -1;
  bool progress = false;  // a progress line on standard error (see ProgressLine)
  // The thread count is the default, not the user's: fewer are used where more would not pay.
  bool defaultThreads = false;
};

// The frames RenderClip asks for: the range clamped to the clip's end. A first frame past the
// end, or more frames than the sink takes, is an error (std::runtime_error).
int RenderedFrames(const VideoInfo& vi, const RenderOptions& options, const FrameSink* sink);

// Asks the engine (host/engine/render_engine.h) for the frames options gives of clip, which was
// built in env, and hands each to sink in order (none: frames are rendered and dropped), with a
// progress line when options asks for one. Up to threads workers render, each with a graph from
// build; a frame whose size does not match the clip's VideoInfo is an error.
void RenderClip(IClip& clip, host::Environment& env, FrameSink* sink,
                const RenderOptions& options = {}, const engine::GraphBuilder& build = {},
                int threads = 1);

}  // namespace velmor::cli
