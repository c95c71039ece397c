// SPDX-License-Identifier: MIT
#include "cli/motion_report.h"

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

// Ties a run to its motion report: it opens the target, wraps the script's result in a clip that
// counts marked pixels, and writes the figures as CSV or PNG. MotionReport owns one MotionStats,
// and the counters made by Count() record into it while frames are rendered. The order is
// construct, Count(), render, Write(), Commit(). The target's extension, compared without case,
// picks the format.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         host::SameName(std::string(text.substr(text.size() - suffix.size())), suffix);
}

const VideoInfo& FrameRateOf(const AVSValue& result) {
  return result.AsClip()->GetVideoInfo();
}

// MarkedPixels is told only whether a mask is YUY2, so it cannot tell a third format apart;
// Count() must test masks here first.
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

  // Records the sample once, at the end, so a GetFrame that throws leaves no half-counted entry.
  // Without a merge mask mergePixels stays 0, and ReplacedShare() then gives 0 instead of
  // dividing.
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
      // One clip in both roles is requested and scanned once; its counts are copied.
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
  // Held by reference, so the MotionReport must outlive the clip Count() returns.
  MotionStats& stats_;
};

}  // namespace

// Drops the extension's four characters whatever their case: "out/run.CSV" gives
// "out/run.events.csv". The empty result tells callers to open no events file.
std::string EventsTarget(const std::string& target) {
  if (!EndsWithNoCase(target, ".csv")) return "";
  return target.substr(0, target.size() - 4) + ".events.csv";
}

bool IsStatsTarget(const std::string& target) {
  return EndsWithNoCase(target, ".csv") || EndsWithNoCase(target, ".png");
}

// The merge flag is fixed here from the final call's name and decides whether replaced shares are
// reported.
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
  // The argument count is tested before indexing; with any other shape mergeMask stays null and
  // only the main mask is counted.
  if (host::SameName(details.finalCall, "MaskedMix") && details.finalArguments.size() == 3 &&
      details.finalArguments[2].IsClip()) {
    mergeMask = details.finalArguments[2].AsClip();
  }
  if (!IsMaskFormat(parts.mask->GetVideoInfo()) ||
      (mergeMask && !IsMaskFormat(mergeMask->GetVideoInfo()))) {
    throw std::runtime_error("--stats needs a YUY2 or RGB32 mask");
  }
  // The result goes in twice: as the clip to observe, and as the identity the counter compares
  // masks with.
  return ObservedClip(parts.result,
                      std::make_unique<MotionCounter>(parts.result, parts.mask, mergeMask, stats_));
}

void CheckStatsWritable(const std::string& target) {
  if (EndsWithNoCase(target, ".png") && !output::CanWrite(output::OutputKind::kPng)) {
    throw std::runtime_error("cannot write '" + target +
                             "': this build has no video support (a .csv report works)");
  }
}

// Both files are opened and written before either is committed, so a failed write replaces neither
// target.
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
    // WritePng takes a path, hence WriterPath() instead of Write(). Rows are packed at three bytes
    // a pixel, so 720 pixels make 2160 bytes.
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
