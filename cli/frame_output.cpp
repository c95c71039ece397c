// SPDX-License-Identifier: MIT
#include "cli/frame_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/console.h"
#include "cli/progress.h"
#include "host/media/media_error.h"
#include "host/output/video_output.h"
#include "host/printable_text.h"
#include "host/sources/video_format.h"

namespace velmor::cli {
namespace {

// A video file or a PNG picture, written by FFmpeg's encoders to the output's temporary file.
class VideoFrameSink : public FrameSink {
 public:
  VideoFrameSink(output::OutputFile& file, output::OutputKind kind, std::string path,
                 std::string target, bool commit, output::EncoderSettings encoder = {},
                 std::shared_ptr<host::MemoryBudget> budget = nullptr)
      : file_(file),
        kind_(kind),
        path_(std::move(path)),
        target_(std::move(target)),
        commit_(commit),
        encoder_(std::move(encoder)),
        budget_(std::move(budget)) {}

  void Begin(const VideoInfo& vi) override {
    writer_ = output::OpenFrameWriter(kind_, path_, vi, target_, encoder_, budget_);
    if (const std::string note = writer_->Note(); !note.empty()) {
      WriteErrorLine("velmor-run: " + host::PrintableText(note));
    }
  }
  void WriteFrame(const VideoFrame& frame) override { writer_->Write(frame); }
  void Finish() override {
    writer_->Finish();
    writer_.reset();
    if (commit_) file_.Commit();
  }
  int MaxFrames() const override { return kind_ == output::OutputKind::kPng ? 1 : -1; }

 private:
  output::OutputFile& file_;
  output::OutputKind kind_;
  std::string path_;    // where the writer writes
  std::string target_;  // the name the user gave, for messages
  bool commit_;
  output::EncoderSettings encoder_;
  std::shared_ptr<host::MemoryBudget> budget_;  // the encoder's own memory is charged to it
  std::unique_ptr<output::FrameWriter> writer_;
};

// YUV4MPEG2 written by the host itself, on every build: YUY2 frames as planar 4:2:2, with the
// header FFmpeg's .y4m writer gives them (the footage's field order, else progressive; square
// pixels, the studio range). RGB32
// frames are converted to 4:4:4 by that writer, where the build has FFmpeg.
class Y4mFrameSink : public FrameSink {
 public:
  // commit: Finish() commits file; else the caller does, once its other outputs are written too.
  Y4mFrameSink(output::OutputFile& file, std::string target, bool commit)
      : file_(file), target_(std::move(target)), commit_(commit) {}

  void Begin(const VideoInfo& vi) override {
    if (!vi.IsYUY2()) {
      if (!vi.IsRGB32() || !output::CanWrite(output::OutputKind::kY4m)) {
        char buffer[8];
        throw media::MediaError("cannot write '" + target_ +
                                "' as YUV4MPEG: " + host::PixelTypeName(vi.pixel_type, buffer) +
                                " frames need a build with FFmpeg (YUY2 frames need none)");
      }
      // Standard output is FFmpeg's pipe:1, written straight, like the descriptor itself.
      converted_ = std::make_unique<VideoFrameSink>(file_, output::OutputKind::kY4m,
                                                    target_ == "-" ? "pipe:1" : file_.WriterPath(),
                                                    target_, commit_);
      converted_->Begin(vi);
      return;
    }
    const std::string header =
        "YUV4MPEG2 W" + std::to_string(vi.width) + " H" + std::to_string(vi.height) + " F" +
        std::to_string(vi.fps_numerator) + ":" + std::to_string(vi.fps_denominator) + " I" +
        output::FootagePicture().Y4mInterlacing() + " A0:0 C422 XYSCSS=422 XCOLORRANGE=LIMITED\n";
    file_.Write(header.data(), header.size());
    const auto width = static_cast<std::size_t>(vi.width);
    const auto height = static_cast<std::size_t>(vi.height);
    planes_.resize(6 + width * height * 2);
    std::memcpy(planes_.data(), "FRAME\n", 6);
  }
  void WriteFrame(const VideoFrame& frame) override {
    if (converted_) {
      converted_->WriteFrame(frame);
      return;
    }
    const auto width = static_cast<std::size_t>(frame.GetRowSize() / 2);
    const auto height = static_cast<std::size_t>(frame.GetHeight());
    unsigned char* luma = planes_.data() + 6;
    unsigned char* u = luma + width * height;
    unsigned char* v = u + width * height / 2;
    for (std::size_t y = 0; y < height; ++y) {
      const unsigned char* src =
          frame.GetReadPtr() + static_cast<std::ptrdiff_t>(y) * frame.GetPitch();
      UnpackYuy2Row_c(src, width, luma + y * width, u + y * width / 2, v + y * width / 2);
    }
    file_.Write(planes_.data(), planes_.size());
  }
  void Finish() override {
    if (converted_) {
      converted_->Finish();
      return;
    }
    if (commit_) file_.Commit();
  }

 private:
  // YUY2's Y0 U Y1 V into a row of each plane.
  static void UnpackYuy2Row_c(const unsigned char* src, std::size_t width, unsigned char* luma,
                              unsigned char* u, unsigned char* v) {
    // Each pass takes four bytes, which are two pixels sharing one U and one V: at x = 1, bytes 4
    // to 7 become luma 2, U 1, luma 3 and V 1.
    for (std::size_t x = 0; x < width / 2; ++x) {
      luma[2 * x] = src[4 * x];
      u[x] = src[4 * x + 1];
      luma[2 * x + 1] = src[4 * x + 2];
      v[x] = src[4 * x + 3];
    }
  }

  output::OutputFile& file_;
  std::string target_;
  bool commit_;
  std::vector<unsigned char> planes_;  // "FRAME\n" and a frame's planes
  // Set by Begin when FFmpeg converts the frames; empty when this class writes them itself.
  std::unique_ptr<VideoFrameSink> converted_;
};

}  // namespace

void RawFrameSink::WriteFrame(const VideoFrame& frame) {
  const auto rowSize = static_cast<std::size_t>(frame.GetRowSize());
  const auto height = static_cast<std::size_t>(frame.GetHeight());
  const unsigned char* src = frame.GetReadPtr();
  // Without padding the whole frame goes out in one write. A negative pitch turns into a huge
  // unsigned value here, never equals the row size, and so takes the row by row path below.
  if (static_cast<std::size_t>(frame.GetPitch()) == rowSize) {  // already packed
    file_.Write(src, rowSize * height);
    return;
  }
  // The buffer is a member, so frames of the same size reuse its storage.
  packed_.resize(rowSize * height);
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(packed_.data() + y * rowSize, src, rowSize);
    src += frame.GetPitch();
  }
  file_.Write(packed_.data(), packed_.size());
}

std::unique_ptr<FrameSink> OpenFrameSink(output::OutputFile& file, const std::string& target,
                                         Container container, bool commit,
                                         const output::EncoderSettings& encoder,
                                         std::shared_ptr<host::MemoryBudget> budget) {
  if (container == Container::kY4m) return std::make_unique<Y4mFrameSink>(file, target, commit);
  // Standard output has no extension: it takes raw frames unless the container is given.
  const output::OutputKind kind =
      target == "-" ? output::OutputKind::kRaw : output::OutputKindFor(target);
  if (kind == output::OutputKind::kRaw) return std::make_unique<RawFrameSink>(file, commit);
  // Without FFmpeg, the host's own writer takes the YUY2 frames of a .y4m file.
  if (kind == output::OutputKind::kY4m && !output::CanWrite(kind))
    return std::make_unique<Y4mFrameSink>(file, target, commit);
  if (!output::CanWrite(kind))
    throw media::MediaError("cannot write '" + target + "': this build has no video support");
  return std::make_unique<VideoFrameSink>(file, kind, file.WriterPath(), target, commit, encoder,
                                          std::move(budget));
}

// With 100 frames, first 90 and count 20, rest is 10 and the result is 10. RenderClip sizes its
// loop and its progress line by this number.
int RenderedFrames(const VideoInfo& vi, const RenderOptions& options, const FrameSink* sink) {
  const int total = std::max(vi.num_frames, 0);
  // A first frame of 0 passes even for an empty clip, which then renders no frames instead of
  // failing.
  if (options.first > 0 && options.first >= total) {
    throw std::runtime_error("--frames starts at frame " + std::to_string(options.first) +
                             ", past the clip's last frame (" + std::to_string(total - 1) + ")");
  }
  const int rest = total - options.first;
  const int limit = sink ? sink->MaxFrames() : -1;
  // An open-ended request is quietly cut to what the sink holds: a 100-frame clip sent to a PNG
  // gives one frame.
  if (options.count < 0) return limit < 0 ? rest : std::min(rest, limit);
  // The count compared is the one asked for, before clamping: 99:5 on a 100-frame clip is refused
  // for a PNG, though only one frame is left.
  if (limit >= 0 && options.count > limit) {
    throw std::runtime_error("the output holds " + std::to_string(limit) + " frame, not " +
                             std::to_string(options.count) + " (give --frames N:1)");
  }
  return std::min(rest, options.count);
}

namespace {

// The engine's frames to the sink, and the progress line.
class SinkReceiver : public engine::FrameReceiver {
 public:
  SinkReceiver(FrameSink* sink, ProgressLine& progress) : sink_(sink), progress_(progress) {}
  bool TakesFrames() const override { return sink_ != nullptr; }
  void Receive(const VideoFrame& frame) override { sink_->WriteFrame(frame); }
  void Done(int frames) override { progress_.Update(frames); }

 private:
  FrameSink* sink_;
  ProgressLine& progress_;
};

}  // namespace

void RenderClip(IClip& clip, host::Environment& env, FrameSink* sink, const RenderOptions& options,
                const engine::GraphBuilder& build, int threads) {
  const VideoInfo vi = clip.GetVideoInfo();
  const int count = RenderedFrames(vi, options, sink);
  ProgressLine progress(count, stderr, options.progress);
  if (sink) sink->Begin(vi);
  SinkReceiver receiver(sink, progress);
  engine::RenderRequest request;
  request.first = options.first;
  request.count = count;
  request.threads = threads;
  request.defaultThreads = options.defaultThreads;
  engine::Render(clip, env, build, request, receiver);
  progress.Finish();
  if (sink) sink->Finish();
}

}  // namespace velmor::cli
