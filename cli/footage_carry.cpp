// SPDX-License-Identifier: MIT
#include "cli/footage_carry.h"

#include <algorithm>

#include "cli/console.h"
#include "host/output/video_output.h"
#include "host/printable_text.h"
#if defined(VELMOR_WITH_FFMPEG)
#include "host/output/footage_track.h"
#include "host/sources/source_timestamps.h"
#include "host/sources/video_source.h"
#endif

namespace velmor::cli {
namespace {

void Say(const std::string& message) {
  WriteErrorLine("velmor-run: " + host::PrintableText(message));
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// What the output is, as OpenFrameSink chooses it.
output::OutputKind KindOf(const RunOptions& options) {
  if (!options.output) return output::OutputKind::kRaw;
  if (options.y4m) return output::OutputKind::kY4m;
  if (*options.output == "-") return output::OutputKind::kRaw;
  return output::OutputKindFor(*options.output);
}

#if defined(VELMOR_WITH_FFMPEG)
bool HoldsAudio(output::OutputKind kind) {
  return kind == output::OutputKind::kMatroska || kind == output::OutputKind::kMp4 ||
         kind == output::OutputKind::kAvi;
}
#endif

bool HoldsFrameTimes(output::OutputKind kind) {
  return kind == output::OutputKind::kMatroska || kind == output::OutputKind::kMp4;
}

// The output's kind as the subject of a sentence, with its verb's ending ("holds", "hold").
std::string KindName(output::OutputKind kind, const char* verb) {
  switch (kind) {
    case output::OutputKind::kAvi:
      return std::string("an .avi file ") + verb + "s";
    case output::OutputKind::kY4m:
      return std::string("YUV4MPEG ") + verb + "s";
    default:
      return std::string("raw frames ") + verb;
  }
}

}  // namespace

FootageCarry::FootageCarry(const RunOptions& options, const PClip& result)
    : options_(options), vi_(result->GetVideoInfo()), origin_(host::OriginOf(result)) {
#if defined(VELMOR_WITH_FFMPEG)
  // The times are read (every video packet of the file) only where something uses them.
  const bool used =
      options.info || options.stats || (options.output && HoldsAudio(KindOf(options)));
  if (!origin_ || !used) return;
  const std::optional<host::SourceTimes> times =
      host::ReadSourceTimes(origin_->path, origin_->fileFrames);
  if (!times) return;
  timeBaseNum_ = times->timeBaseNum;
  timeBaseDen_ = times->timeBaseDen;
  times_.assign(times->frames.begin(), times->frames.end());
  timesEnd_ = times->end;
  varies_ = !times->Constant();
#endif
}

std::string FootageCarry::Timing() const {
  const std::string rate =
      std::to_string(vi_.fps_numerator) + "/" + std::to_string(vi_.fps_denominator) + " fps";
  if (!varies_) return "constant, " + rate;
  const std::string whose = "the frame times of " + Quoted(origin_->path);
  const output::OutputKind kind = KindOf(options_);
  if (options_.output && !HoldsFrameTimes(kind) && kind != output::OutputKind::kPng) {
    return "constant, " + rate + " (" + whose + " vary, and " + KindName(kind, "keep") +
           " only a constant rate; .mkv and .mp4 keep them)";
  }
  return "variable, " + whose + " (.mkv and .mp4 keep them; .avi, .y4m and raw frames take " +
         rate + ")";
}

std::vector<double> FootageCarry::FrameSeconds() const {
  std::vector<double> seconds;
  if (!varies_) return seconds;
  const auto first = static_cast<std::size_t>(origin_->firstFrame);
  const double unit = static_cast<double>(timeBaseNum_) / timeBaseDen_;
  const auto frames = static_cast<std::size_t>(std::max(vi_.num_frames, 0));
  for (std::size_t n = 0; n < frames && first + n < times_.size(); ++n)
    seconds.push_back(static_cast<double>(times_[first + n] - times_[first]) * unit);
  return seconds;
}

void FootageCarry::Prepare(int first, int count) const {
#if defined(VELMOR_WITH_FFMPEG)
  const output::OutputKind kind = KindOf(options_);
  // A picture has no sound, and a run into /dev/null keeps nothing: neither loses the audio.
  if (kind == output::OutputKind::kPng || *options_.output == "/dev/null") return;
  const int rest = std::max(0, vi_.num_frames - first);
  const int frames = count < 0 ? rest : std::min(rest, count);
  const int start = origin_ ? origin_->firstFrame + first : first;
  const bool timed =
      origin_ && !times_.empty() && start + frames <= static_cast<int>(times_.size());
  output::FootageTrack track;
  // The written frames' span: the origin's own times where it gave them, else the constant rate.
  output::TimeBase spanBase{static_cast<int>(vi_.fps_denominator),
                            static_cast<int>(vi_.fps_numerator)};
  long long spanFrom = start;
  long long spanTo = start + frames;
  if (timed) {
    spanBase = {timeBaseNum_, timeBaseDen_};
    spanFrom = times_[static_cast<std::size_t>(start)];
    spanTo = start + frames < static_cast<int>(times_.size())
                 ? times_[static_cast<std::size_t>(start + frames)]
                 : timesEnd_;
  }
  if (timed && varies_ && HoldsFrameTimes(kind)) {
    track.frameBase = spanBase;
    for (int n = 0; n < frames; ++n)
      track.frameTimes.push_back(times_[static_cast<std::size_t>(start + n)] - spanFrom);
    track.framesEnd = spanTo - spanFrom;
  }

  std::string audio;  // the file whose audio goes with the frames
  bool fromStart = false;
  if (options_.noAudio) {
    // None asked for.
  } else if (options_.audio) {
    audio = *options_.audio;
    fromStart = true;
  } else if (origin_) {
    if (output::FileHasAudio(origin_->path)) audio = origin_->path;
  } else {
    for (const std::string& file : host::OpenedVideoFiles()) {
      if (!output::FileHasAudio(file)) continue;
      Say("the audio of " + Quoted(file) +
          " is not kept: the script's frames are not one source's, frame for frame "
          "(--audio FILE takes a file's audio)");
      break;
    }
  }
  if (!audio.empty() && !HoldsAudio(kind)) {
    Say("the audio of " + Quoted(audio) + " is not kept: " + KindName(kind, "hold") +
        " no audio (.mkv, .mp4 and .avi do)");
    audio.clear();
  }
  if (!audio.empty() && varies_ && !HoldsFrameTimes(kind)) {
    Say("the audio of " + Quoted(audio) + " drifts from the frames: those of " +
        Quoted(origin_->path) + " vary in rate, and " + KindName(kind, "keep") +
        " only a constant one (.mkv and .mp4 keep the frame times)");
  }
  if (!audio.empty()) {
    track.audioPath = audio;
    track.audioName = audio;
    track.audioBase = spanBase;
    track.audioFromStart = fromStart;
    // Another file's audio starts with the result's frame 0, so that the parts of a --segment
    // batch join with their audio continuous.
    long long resultStart = 0;
    if (timed) {
      resultStart = times_[static_cast<std::size_t>(origin_->firstFrame)];
    } else if (origin_) {
      resultStart = origin_->firstFrame;
    }
    track.audioFrom = fromStart ? spanFrom - resultStart : spanFrom;
    track.audioTo = fromStart ? spanTo - resultStart : spanTo;
  }
  output::SetFootageTrack(track);
#else
  // Without FFmpeg every output is raw frames or YUV4MPEG.
  (void)first;
  (void)count;
  if (options_.audio && options_.output) {
    Say("the audio of " + Quoted(*options_.audio) +
        " is not kept: " + KindName(KindOf(options_), "hold") + " no audio");
  }
#endif
}

}  // namespace velmor::cli
