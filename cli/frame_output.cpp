#include "cli/frame_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/progress.h"
#include "host/media/media_error.h"
#include "host/output/video_output.h"

namespace velmor::cli {
namespace {

// A video file or a PNG picture, written by FFmpeg's encoders to the output's temporary file.
class VideoFrameSink : public FrameSink {
 public:
  VideoFrameSink(OutputFile& file, output::OutputKind kind, std::string path, std::string target,
                 bool commit)
      : file_(file),
        kind_(kind),
        path_(std::move(path)),
        target_(std::move(target)),
        commit_(commit) {}

  void Begin(const VideoInfo& vi) override {
    writer_ = output::OpenFrameWriter(kind_, path_, vi, target_);
  }
  void WriteFrame(const VideoFrame& frame) override { writer_->Write(frame); }
  void Finish() override {
    writer_->Finish();
    writer_.reset();
    if (commit_) file_.Commit();
  }
  int MaxFrames() const override { return kind_ == output::OutputKind::kPng ? 1 : -1; }

 private:
  OutputFile& file_;
  output::OutputKind kind_;
  std::string path_;    // where the writer writes
  std::string target_;  // the name the user gave, for messages
  bool commit_;
  std::unique_ptr<output::FrameWriter> writer_;
};

}  // namespace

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

std::unique_ptr<FrameSink> OpenFrameSink(OutputFile& file, const std::string& target, bool commit) {
  // Standard output has no extension, so it always takes raw frames.
  const output::OutputKind kind =
      target == "-" ? output::OutputKind::kRaw : output::OutputKindFor(target);
  if (kind == output::OutputKind::kRaw) return std::make_unique<RawFrameSink>(file, commit);
  if (!output::CanWrite(kind))
    throw media::MediaError("cannot write '" + target + "': this build has no video support");
  return std::make_unique<VideoFrameSink>(file, kind, file.WriterPath(), target, commit);
}

int RenderedFrames(const VideoInfo& vi, const RenderOptions& options, const FrameSink* sink) {
  const int total = std::max(vi.num_frames, 0);
  if (options.first > 0 && options.first >= total) {
    throw std::runtime_error("--frames starts at frame " + std::to_string(options.first) +
                             ", past the clip's last frame (" + std::to_string(total - 1) + ")");
  }
  const int rest = total - options.first;
  const int limit = sink ? sink->MaxFrames() : -1;
  if (options.count < 0) return limit < 0 ? rest : std::min(rest, limit);
  if (limit >= 0 && options.count > limit) {
    throw std::runtime_error("the output holds " + std::to_string(limit) + " frame, not " +
                             std::to_string(options.count) + " (give --frames N:1)");
  }
  return std::min(rest, options.count);
}

void CheckFrame(const PVideoFrame& frame, const VideoInfo& vi, int n) {
  if (!frame || frame->GetRowSize() != vi.RowSize() || frame->GetHeight() != vi.height) {
    throw std::runtime_error("frame " + std::to_string(n) + " does not have the clip's size");
  }
}

void RenderClip(IClip& clip, IScriptEnvironment& env, FrameSink* sink,
                const RenderOptions& options) {
  const VideoInfo vi = clip.GetVideoInfo();
  const int count = RenderedFrames(vi, options, sink);
  ProgressLine progress(count, stderr, options.progress);
  if (sink) sink->Begin(vi);
  for (int i = 0; i < count; ++i) {
    const int n = options.first + i;
    const PVideoFrame frame = clip.GetFrame(n, &env);
    CheckFrame(frame, vi, n);
    if (sink) sink->WriteFrame(*frame.get());
    progress.Update(i + 1);
  }
  progress.Finish();
  if (sink) sink->Finish();
}

}  // namespace velmor::cli
