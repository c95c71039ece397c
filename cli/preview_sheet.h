// SPDX-License-Identifier: MIT
// velmor-run --preview N: which clips of a script the sheet shows, and writing the sheet.
//
// The sheet shows the script's result on the right. The source (left) is the script's variable
// `source` when it sets one, else the first argument of the script's final call when that is
// MaskedMix(base, overlay, mask) or Velmor(clip, ...). The mask (middle) is the variable `mask`
// when set, else that MaskedMix's third argument, or the Velmor call's own result.
#pragma once

#include <string>

#include "host/output/preview.h"
#include "host/script/evaluator.h"

namespace velmor::cli {

// When the script ends in Velmor(...), its result is a mask: the result panel then shows the
// source with the result's marks highlighted (see output::RenderPreviewSheet).
// Throws std::runtime_error when the script names no source or no mask by these rules; option
// names the command-line option that needs them.
output::PreviewClips ChoosePreviewClips(const AVSValue& result, const host::ScriptDetails& details,
                                        const char* option = "--preview");

// Renders the sheet of frame n and writes it as PNG to target (through a temporary file, as
// every output). Frame n must lie in the result. Throws std::runtime_error.
void WritePreviewSheet(IScriptEnvironment& env, const output::PreviewClips& clips, int n,
                       const std::string& target);

}  // namespace velmor::cli
