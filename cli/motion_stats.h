// SPDX-License-Identifier: MIT
// velmor-run --stats FILE: how much of every rendered frame the mask marks, gathered while the
// frames are rendered (cli/motion_report.h sets the report up and writes it as CSV or a plot).
//
// The mask is the one --preview shows (the variable `mask`, a final MaskedMix's third argument,
// or a final Velmor's own result). A pixel is marked as MaskedMix reads a mask (host/mask_marks.h).
// For a script that ends in MaskedMix(base, overlay, mask) the report also gives the share of
// pixels the merge takes from its overlay: those its own mask argument marks. With the usual
// script the two clips are one, so the shares agree; they differ when `mask` names another clip.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cli/report_labels.h"
#include "gst/motion_events.h"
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

}  // namespace velmor::cli
