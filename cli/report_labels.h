// SPDX-License-Identifier: MIT
// What a motion report was made of, for its header line and its plot's title: the script's
// final call, the mode, strength and denoise of the Velmor call that made the mask, and the file
// each source clip comes from.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/script/evaluator.h"
#include "plugin/avisynth.h"

namespace velmor::cli {

struct ReportLabels {
  std::string call;         // "Velmor", "MaskedMix" as written, or "script" for any other ending
  bool fromVelmor = false;  // the mask is a Velmor call's: the three below are known
  int mode = 0;
  int strength = 0;
  bool denoise = true;
  // Named sources: {"source", file} for a mask's clip, {"base", file} and {"overlay", file} for a
  // final MaskedMix, and {"mask", file} for a mask no Velmor call made. A file is the path a
  // VideoSource, RawSource or Y4MSource was given, else the name of the function that made the
  // clip.
  std::vector<std::pair<std::string, std::string>> sources;

  bool Empty() const { return call.empty(); }
  // "# MaskedMix mode=2 strength=15 denoise=true base="a.mp4" overlay="b.mp4"": a comment line
  // (with its newline) that readers of CSV told to skip '#' lines skip, and a spreadsheet shows
  // in one cell.
  std::string HeaderLine() const;
  // The plot's title in the bitmap font's letters: "MASKEDMIX  MODE 2  STRENGTH 15  DENOISE ON
  // BASE A.MP4  OVERLAY B.MP4", the files without their folders.
  std::string Title() const;
};

// The labels of the report of result: mask is the clip the report counts (see
// ChoosePreviewClips), or null when the script names none.
ReportLabels LabelReport(const AVSValue& result, const host::ScriptDetails& details,
                         const PClip& mask);

}  // namespace velmor::cli
