// SPDX-License-Identifier: MIT
#include "cli/motion_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace velmor::cli {

// Collects one sample per counted frame and derives the report's tables from them. Samples() hands
// out a sorted copy, from which Csv() and Intervals() work; EventsCsv() prints what Intervals()
// finds. The mutex guards only the samples, so labels and frame times must be set before other
// threads use the object.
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
    // The lock covers only the copy; sorting happens outside it, so threads in Record() wait less.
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
  // With times {0, 0.5, 1.0} at 25 fps, frame 3 starts at 1.0 + (3 + 1 - 3) * 0.04 = 1.04.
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
    // Multiplying before dividing keeps rounding from adding up over frames: at 30000/1001, frame
    // 1 starts at 33366666 ns.
    return int64_t{n} * fpsDenominator_ * 1000000000 / fpsNumerator_;
  };
  const std::vector<MotionSample> samples = Samples();
  std::vector<MotionInterval> intervals;
  gst::MotionEvents events(rule_);
  std::vector<std::pair<int64_t, int>> starts;  // each frame's start, to find an event's frame
  const auto frameAt = [&](int64_t time) {
    // Finds the first frame starting at or after time: with starts at 0, 40 and 80, 40 gives frame
    // 1 and 50 gives frame 2. A time past the last start gives the frame after the last.
    const auto found = std::lower_bound(starts.begin(), starts.end(), std::make_pair(time, 0));
    return found == starts.end() ? starts.back().second + 1 : found->second;
  };
  // A begin's frame is looked up from its time, as it may precede the frame being added; its end
  // is provisional. If adding frame 12 reports a begin dated at frame 10, the interval is {10, 12}
  // until an end reported at frame 30 makes it {10, 30}.
  const auto take = [&](const gst::MotionEvent& event, int endFrame) {
    if (event.kind == gst::MotionEvent::kBegin) {
      intervals.push_back({frameAt(event.time), endFrame});
    } else if (!intervals.empty()) {
      intervals.back().end = endFrame;
    }
  };
  for (const MotionSample& sample : samples) {
    const int64_t start = timeOf(sample.frame);
    // Must precede Add(), so that an event dated at this frame's own start can be found.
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

}  // namespace velmor::cli
