// SPDX-License-Identifier: MIT
// velmor-run --stats FILE: how much of every rendered frame the mask marks, gathered while the
// frames are rendered, written as CSV or as a plot over time.
//
// The mask is the one --preview shows (the variable `mask`, a final MaskedMix's third argument,
// or a final Velmor's own result). A pixel is marked as MaskedMix reads a mask (host/mask_marks.h).
// For a script that ends in MaskedMix(base, overlay, mask) the report also gives the share of
// pixels the merge takes from its overlay: those its own mask argument marks. With the usual
// script the two clips are one, so the shares agree; they differ when `mask` names another clip.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/report_labels.h"
#include "gst/motion_events.h"
#include "host/output/output_file.h"
#include "host/script/evaluator.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

// Motion from frame `begin` up to, not including, frame `end`: the begin and end rule of the
// GStreamer element velmor (gst/motion_events.h), over the frames' times.
struct MotionInterval {
  int begin = 0;
  int end = 0;
};

struct MotionSample {
  int frame = 0;
  long long marked = 0;      // pixels of the mask marked
  long long maskPixels = 0;  // pixels of the mask frame
  long long replaced = 0;    // pixels MaskedMix takes from the overlay (when it merges)
  long long mergePixels = 0;

  double MarkedShare() const { return maskPixels > 0 ? double(marked) / double(maskPixels) : 0; }
  double ReplacedShare() const {
    return mergePixels > 0 ? double(replaced) / double(mergePixels) : 0;
  }
};

// The samples of one run, recorded from any thread, one per frame.
class MotionStats {
 public:
  // The result's frame rate gives each frame its time; merges: the script ends in MaskedMix.
  MotionStats(unsigned fpsNumerator, unsigned fpsDenominator, bool merges,
              gst::MotionRule rule = {});

  void Record(const MotionSample& sample);
  // Every sample recorded, by frame number.
  std::vector<MotionSample> Samples() const;

  bool Merges() const { return merges_; }
  // What the report was made of, for its header line and its plot's title (a run sets them).
  void SetLabels(ReportLabels labels) { labels_ = std::move(labels); }
  const ReportLabels& Labels() const { return labels_; }
  bool HasTime() const { return fpsNumerator_ > 0 && fpsDenominator_ > 0; }
  // Where frame n starts, in seconds (0 without a frame rate): its time in frameSeconds where
  // UseFrameTimes gave one, else n frames at the rate.
  double Seconds(int n) const;
  // Each frame's start, in seconds from frame 0, where the source's frame times vary (a
  // variable-rate file); empty: the constant rate. Set before the frames are counted.
  void UseFrameTimes(std::vector<double> frameSeconds) { frameSeconds_ = std::move(frameSeconds); }

  // The labels' comment line when they are set (see ReportLabels::HeaderLine), the column line
  // "frame,time,marked[,replaced]", then one line per frame: its number, its
  // time in seconds (3 decimals; empty without a frame rate) and the shares as fractions of 1
  // (6 decimals).
  std::string Csv() const;

  // The motion intervals of the marked shares, in frame order. Without a frame rate a frame
  // lasts one second.
  std::vector<MotionInterval> Intervals() const;
  // "event,frame,time", then a "begin" and an "end" line per interval: the frame where it
  // begins or ends and that frame's start in seconds (3 decimals; empty without a frame rate).
  std::string EventsCsv() const;

 private:
  gst::MotionRule rule_;
  unsigned fpsNumerator_;
  unsigned fpsDenominator_;
  bool merges_;
  ReportLabels labels_;
  std::vector<double> frameSeconds_;
  mutable std::mutex mutex_;
  std::vector<MotionSample> samples_;
};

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
