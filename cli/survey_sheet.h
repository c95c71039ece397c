// SPDX-License-Identifier: MIT
// velmor-run --survey N -o FILE.png: one frame of the script's source under a grid of motion
// masks, modes 1 to 6 across and a ladder of strengths down, each panel the source with that
// mask's marks on it (as --preview draws them) and labelled with its mode, strength and the
// share of the frame it marks. A user picks a mode and a strength by looking, not by reading
// how the modes compute.
#pragma once

#include <string>
#include <vector>

#include "host/output/preview.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

// The strengths of the survey's rows, top to bottom; the default, 15, among them.
inline constexpr int kSurveyStrengths[] = {8, 15, 25, 40, 60};

struct SurveyPanel {
  int mode = 0;
  int strength = 0;
  double markedShare = 0;  // of the frame's pixels, as MaskedMix reads the mask
};

// The sheet of frame n of source (YUY2) under Velmor(source, mode, strength) with the vote on,
// for every mode and every strength above; the panels' figures, row by row, go to panels when
// it is given. Throws std::runtime_error or AvisynthError.
output::RgbImage RenderSurveySheet(IScriptEnvironment& env, const PClip& source, int n,
                                   std::vector<SurveyPanel>* panels = nullptr);

// Renders the sheet of frame n and writes it as PNG to target, through a temporary file as
// every output; frame n must lie in the source. Throws std::runtime_error or AvisynthError.
void WriteSurveySheet(IScriptEnvironment& env, const PClip& source, int n,
                      const std::string& target);

}  // namespace velmor::cli
