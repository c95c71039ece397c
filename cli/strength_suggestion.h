// SPDX-License-Identifier: MIT
// velmor-run --suggest-strength: a strength for each mode, measured from the clip. Grain and
// sensor noise change every pixel a little from frame to frame; below some strength a mode marks
// that noise across the whole frame, above it only what moves. The suggestion is where the marked
// share stops falling steeply as the strength rises: the noise is gone there, and what is left
// is movement, which changes little with the strength.
#pragma once

#include <vector>

#include "plugin/avisynth.h"

namespace velmor::cli {

// Velmor's own default strength: a suggestion is never lower.
inline constexpr int kDefaultStrength = 15;
// The strengths tried, lowest first.
inline constexpr int kStrengthLadder[] = {5, 8, 10, 12, 15, 20, 25, 30, 35, 40, 50, 60, 80, 100};

struct StrengthSuggestion {
  int mode = 0;
  int strength = 0;
  double markedShare = 0;  // of a typical sampled frame at that strength, vote on
};

// Samples up to `pairs` frames spread over source (YUY2), renders each under every mode and
// every strength of the ladder with the vote on, and takes per strength the median of the
// frames' marked shares. The suggestion is the lowest strength from which one more step of the
// ladder lowers that share by less than a fifth and by less than half a percentage point, and
// at least the default strength.
// Throws std::runtime_error or AvisynthError.
std::vector<StrengthSuggestion> SuggestStrengths(IScriptEnvironment& env, const PClip& source,
                                                 int pairs = 16);

// The index in `shares` (one per ladder step, falling) where the curve has flattened, as above.
int FlatteningPoint(const std::vector<double>& shares);

}  // namespace velmor::cli
