// SPDX-License-Identifier: MIT
#include "cli/motion_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cli/frame_observer.h"
#include "cli/motion_plot.h"
#include "cli/preview_sheet.h"
#include "host/mask_marks.h"
#include "host/output/output_file.h"
#include "host/output/video_output.h"
#include "host/signature.h"

namespace velmor::cli {
namespace {

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         host::SameName(std::string(text.substr(text.size() - suffix.size())), suffix);
}

const VideoInfo& FrameRateOf(const AVSValue& result) {
  return result.AsClip()->GetVideoInfo();
}

bool IsMaskFormat(const VideoInfo& vi) {
  return vi.IsYUY2() || vi.IsRGB32();
}

// Counts the marks of every frame the render asks for, with clips of the graph that renders it.
class MotionCounter : public FrameObserver {
 public:
  MotionCounter(PClip result, PClip mask, PClip mergeMask, MotionStats& stats)
      : result_(std::move(result)),
        mask_(std::move(mask)),
        mergeMask_(std::move(mergeMask)),
        stats_(stats) {}

  void Observe(int n, const PVideoFrame& frame, IScriptEnvironment* env) override {
    MotionSample sample;
    sample.frame = n;
    // The mask's frame n, asked for as MaskedMix asks for it; a mask that is the result itself
    // is the frame just rendered.
    const auto count = [&](const PClip& mask, long long& marked, long long& pixels) {
      const VideoInfo& vi = mask->GetVideoInfo();
      const PVideoFrame maskFrame = mask.get() == result_.get() ? frame : mask->GetFrame(n, env);
      marked = host::MarkedPixels(*maskFrame.get(), vi.width, vi.IsYUY2());
      pixels = static_cast<long long>(vi.width) * vi.height;
    };
    count(mask_, sample.marked, sample.maskPixels);
    if (mergeMask_) {
      if (mergeMask_.get() == mask_.get()) {
        sample.replaced = sample.marked;
        sample.mergePixels = sample.maskPixels;
      } else {
        count(mergeMask_, sample.replaced, sample.mergePixels);
      }
    }
    stats_.Record(sample);
  }

 private:
  PClip result_;  // only compared with, never asked: the observed clip asks it
  PClip mask_;
  PClip mergeMask_;  // MaskedMix's own mask, when the script ends in one
  MotionStats& stats_;
};

}  // namespace

MotionStats::MotionStats(unsigned fpsNumerator, unsigned fpsDenominator, bool merges,
                         gst::MotionRule rule)
    : rule_(rule), fpsNumerator_(fpsNumerator), fpsDenominator_(fpsDenominator), merges_(merges) {}

void MotionStats::Record(const MotionSample& sample) {
  const std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back(sample);
}

std::vector<MotionSample> MotionStats::Samples() const {
  std::vector<MotionSample> samples;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    samples = samples_;
  }
  std::sort(samples.begin(), samples.end(),
            [](const MotionSample& a, const MotionSample& b) { return a.frame < b.frame; });
  return samples;
}

double MotionStats::Seconds(int n) const {
  if (!HasTime()) return 0;
  const double frame = static_cast<double>(fpsDenominator_) / fpsNumerator_;
  if (n >= 0 && static_cast<std::size_t>(n) < frameSeconds_.size())
    return frameSeconds_[static_cast<std::size_t>(n)];
  if (!frameSeconds_.empty() && n > 0)  // past the last time given: on at the rate
    return frameSeconds_.back() +
           (static_cast<double>(n) + 1 - static_cast<double>(frameSeconds_.size())) * frame;
  return static_cast<double>(n) * frame;
}

std::string MotionStats::Csv() const {
  std::string text = labels_.Empty() ? "" : labels_.HeaderLine();
  text += merges_ ? "frame,time,marked,replaced\n" : "frame,time,marked\n";
  char line[128];
  for (const MotionSample& sample : Samples()) {
    char time[48] = "";
    if (HasTime()) std::snprintf(time, sizeof time, "%.3f", Seconds(sample.frame));
    int length =
        std::snprintf(line, sizeof line, "%d,%s,%.6f", sample.frame, time, sample.MarkedShare());
    if (merges_) {
      length += std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length),
                              ",%.6f", sample.ReplacedShare());
    }
    text.append(line, static_cast<std::size_t>(length));
    text += '\n';
  }
  return text;
}

std::vector<MotionInterval> MotionStats::Intervals() const {
  // Times in nanoseconds, as the element's buffers have them.
  const auto timeOf = [&](int n) -> int64_t {
    if (!HasTime()) return int64_t{n} * 1000000000;
    if (!frameSeconds_.empty()) return std::llround(Seconds(n) * 1e9);
    return int64_t{n} * fpsDenominator_ * 1000000000 / fpsNumerator_;
  };
  const std::vector<MotionSample> samples = Samples();
  std::vector<MotionInterval> intervals;
  gst::MotionEvents events(rule_);
  std::vector<std::pair<int64_t, int>> starts;  // each frame's start, to find an event's frame
  const auto frameAt = [&](int64_t time) {
    const auto found = std::lower_bound(starts.begin(), starts.end(), std::make_pair(time, 0));
    return found == starts.end() ? starts.back().second + 1 : found->second;
  };
  const auto take = [&](const gst::MotionEvent& event, int endFrame) {
    if (event.kind == gst::MotionEvent::kBegin) {
      intervals.push_back({frameAt(event.time), endFrame});
    } else if (!intervals.empty()) {
      intervals.back().end = endFrame;
    }
  };
  for (const MotionSample& sample : samples) {
    const int64_t start = timeOf(sample.frame);
    starts.emplace_back(start, sample.frame);
    if (const auto event = events.Add(start, timeOf(sample.frame + 1), sample.MarkedShare()))
      take(*event, sample.frame);
  }
  if (const auto event = events.Finish()) take(*event, samples.back().frame + 1);
  return intervals;
}

std::string MotionStats::EventsCsv() const {
  std::string text = "event,frame,time\n";
  const auto line = [&](const char* kind, int frame) {
    char time[48] = "";
    if (HasTime()) std::snprintf(time, sizeof time, "%.3f", Seconds(frame));
    text += std::string(kind) + "," + std::to_string(frame) + "," + time + "\n";
  };
  for (const MotionInterval& interval : Intervals()) {
    line("begin", interval.begin);
    line("end", interval.end);
  }
  return text;
}

std::string EventsTarget(const std::string& target) {
  if (!EndsWithNoCase(target, ".csv")) return "";
  return target.substr(0, target.size() - 4) + ".events.csv";
}

bool IsStatsTarget(const std::string& target) {
  return EndsWithNoCase(target, ".csv") || EndsWithNoCase(target, ".png");
}

MotionReport::MotionReport(std::string target, const AVSValue& result,
                           const host::ScriptDetails& details, gst::MotionRule rule)
    : target_(std::move(target)),
      stats_(FrameRateOf(result).fps_numerator, FrameRateOf(result).fps_denominator,
             host::SameName(details.finalCall, "MaskedMix"), rule) {
  CheckStatsWritable(target_);
  PClip mask;
  try {
    mask = ChoosePreviewClips(result, details, "--stats").mask;
  } catch (const std::runtime_error&) {
    // Count() refuses such a script with the reason.
  }
  stats_.SetLabels(LabelReport(result, details, mask));
  file_ = std::make_unique<output::OutputFile>(target_);
  if (const std::string events = EventsTarget(target_); !events.empty())
    events_ = std::make_unique<output::OutputFile>(events);
}

PClip MotionReport::Count(const AVSValue& result, const host::ScriptDetails& details) {
  const output::PreviewClips parts = ChoosePreviewClips(result, details, "--stats");
  PClip mergeMask;
  if (host::SameName(details.finalCall, "MaskedMix") && details.finalArguments.size() == 3 &&
      details.finalArguments[2].IsClip()) {
    mergeMask = details.finalArguments[2].AsClip();
  }
  if (!IsMaskFormat(parts.mask->GetVideoInfo()) ||
      (mergeMask && !IsMaskFormat(mergeMask->GetVideoInfo()))) {
    throw std::runtime_error("--stats needs a YUY2 or RGB32 mask");
  }
  return ObservedClip(parts.result,
                      std::make_unique<MotionCounter>(parts.result, parts.mask, mergeMask, stats_));
}

void CheckStatsWritable(const std::string& target) {
  if (EndsWithNoCase(target, ".png") && !output::CanWrite(output::OutputKind::kPng)) {
    throw std::runtime_error("cannot write '" + target +
                             "': this build has no video support (a .csv report works)");
  }
}

void WriteMotionStats(const MotionStats& stats, const std::string& target) {
  CheckStatsWritable(target);
  output::OutputFile file(target);
  std::unique_ptr<output::OutputFile> events;
  if (const std::string eventsTarget = EventsTarget(target); !eventsTarget.empty())
    events = std::make_unique<output::OutputFile>(eventsTarget);
  WriteMotionStats(stats, file, events.get(), target);
  file.Commit();
  if (events) events->Commit();
}

void WriteMotionStats(const MotionStats& stats, output::OutputFile& file,
                      output::OutputFile* events, const std::string& target) {
  if (EndsWithNoCase(target, ".png")) {
#if defined(VELMOR_WITH_FFMPEG)
    const output::RgbImage plot = PlotMotion(stats);
    output::WritePng(file.WriterPath(), plot.pixels.data(), plot.width * 3, plot.width, plot.height,
                     target);
#endif
  } else {
    const std::string text = stats.Csv();
    file.Write(text.data(), text.size());
    if (events) {
      const std::string table = stats.EventsCsv();
      events->Write(table.data(), table.size());
    }
  }
}

}  // namespace velmor::cli
