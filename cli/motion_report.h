// SPDX-License-Identifier: MIT
// velmor-run --stats FILE: the report of a run, its counting clip and its files. MotionStats
// (cli/motion_stats.h) holds the figures; this side sets them up from the script, feeds them
// while the frames are rendered and writes them as CSV or as a plot (cli/motion_plot.h).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/motion_stats.h"
#include "gst/motion_events.h"
#include "host/output/output_file.h"
#include "host/script/evaluator.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

// Where the events table of a CSV report goes: FILE.events.csv beside FILE.csv; "" for a plot.
std::string EventsTarget(const std::string& target);

// Whether target names a report --stats can write: FILE.csv or FILE.png (any case).
bool IsStatsTarget(const std::string& target);

// Throws std::runtime_error when this build cannot write target: a plot needs video support.
void CheckStatsWritable(const std::string& target);

// Writes the report as target's extension asks: the CSV text (and its events table beside it),
// or the plot as PNG with the motion intervals shaded (builds with video support only). Through a
// temporary file, as every output. Throws std::runtime_error.
void WriteMotionStats(const MotionStats& stats, const std::string& target);
// The same into file, opened on target, and for a .csv the events table into events, opened on
// EventsTarget(target); both left for the caller to commit.
void WriteMotionStats(const MotionStats& stats, output::OutputFile& file,
                      output::OutputFile* events, const std::string& target);

// The report of one run: set up from the run's own evaluation of the script, fed by every graph
// that renders (the run's own and each worker's), written once all frames are rendered.
class MotionReport {
 public:
  // Opens target's temporary file at once, so that a report that cannot be written fails before
  // anything is rendered. Throws std::runtime_error when this build or the file system cannot
  // write target.
  MotionReport(std::string target, const AVSValue& result, const host::ScriptDetails& details,
               gst::MotionRule rule = {});

  // The clip a graph renders in place of its result: the same frames, each counted as it is
  // rendered, with the mask --preview would show (see ChoosePreviewClips) and, when the script
  // ends in MaskedMix, that call's own mask. Throws std::runtime_error when the script names no
  // mask, or a mask is neither YUY2 nor RGB32.
  PClip Count(const AVSValue& result, const host::ScriptDetails& details);

  // Writes the report into its temporary file; Commit() puts it in place, once the run's other
  // outputs are written too.
  void Write() { WriteMotionStats(stats_, *file_, events_.get(), target_); }
  // The frames' times, as MotionStats::UseFrameTimes takes them.
  void UseFrameTimes(std::vector<double> frameSeconds) {
    stats_.UseFrameTimes(std::move(frameSeconds));
  }
  void Commit() {
    file_->Commit();
    if (events_) events_->Commit();
  }

 private:
  std::string target_;
  std::unique_ptr<output::OutputFile> file_;
  std::unique_ptr<output::OutputFile> events_;  // the events table beside a .csv report
  MotionStats stats_;
};

}  // namespace velmor::cli
