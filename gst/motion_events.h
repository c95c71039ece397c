// SPDX-License-Identifier: MIT
// When motion begins and ends, from the marked share of consecutive masks: the rule velmor's
// begin and end messages follow. Plain C++, no GStreamer, so any reader of shares can apply it.
//
// Motion begins at the first mask whose share is greater than `threshold`, provided the share then
// stays at or above `threshold - hysteresis` for at least `minDuration` from that mask's start
// (a shorter burst is no motion at all). It ends at the start of the first mask whose share is
// below `threshold - hysteresis`, or at the end of the last mask when the stream ends in motion.
// Times are in any unit, as long as all are in the same one.
#pragma once

#include <cstdint>
#include <optional>

namespace velmor::gst {

struct MotionRule {
  double threshold = 0.01;
  double hysteresis = 0.005;
  int64_t minDuration = 0;
};

struct MotionEvent {
  enum Kind { kBegin, kEnd } kind;
  int64_t time;  // the begin: the first moving mask's start; the end: the first quiet mask's start
};

class MotionEvents {
 public:
  explicit MotionEvents(MotionRule rule) : rule_(rule) {}

  // One mask, from `start` to `end`, with its share (0 to 1). Returns the event it settles: a
  // begin (once the motion has lasted minDuration, with the time it began) or an end.
  std::optional<MotionEvent> Add(int64_t start, int64_t end, double share) {
    lastEnd_ = end;
    switch (state_) {
      case State::kQuiet:
        if (share > rule_.threshold) {
          candidateStart_ = start;
          state_ = State::kCandidate;
          return Confirm(end);
        }
        return std::nullopt;
      case State::kCandidate:
        if (share < rule_.threshold - rule_.hysteresis) {
          state_ = State::kQuiet;  // too short: no motion
          return std::nullopt;
        }
        return Confirm(end);
      case State::kMoving:
        if (share < rule_.threshold - rule_.hysteresis) {
          state_ = State::kQuiet;
          return MotionEvent{MotionEvent::kEnd, start};
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The stream ended (or broke): motion going on ends with the last mask.
  std::optional<MotionEvent> Finish() {
    const State state = state_;
    state_ = State::kQuiet;
    if (state == State::kMoving) return MotionEvent{MotionEvent::kEnd, lastEnd_};
    return std::nullopt;
  }

  // New values apply from the next mask on; motion going on stays.
  void SetRule(MotionRule rule) { rule_ = rule; }

  bool Moving() const { return state_ == State::kMoving; }

 private:
  enum class State { kQuiet, kCandidate, kMoving };

  std::optional<MotionEvent> Confirm(int64_t end) {
    if (end - candidateStart_ < rule_.minDuration) return std::nullopt;
    state_ = State::kMoving;
    return MotionEvent{MotionEvent::kBegin, candidateStart_};
  }

  MotionRule rule_;
  State state_ = State::kQuiet;
  int64_t candidateStart_ = 0;
  int64_t lastEnd_ = 0;
};

}  // namespace velmor::gst
