// SPDX-License-Identifier: MIT
#include "cli/preview_sheet.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "host/environment.h"
#include "host/output/output_file.h"
#include "host/output/video_output.h"
#include "host/signature.h"

namespace velmor::cli {
namespace {

// The clip of a variable named name (any case), or null.
PClip ClipVariable(const host::ScriptDetails& details, const char* name) {
  // The first variable that matches and holds a clip wins. One of that name with another type is
  // passed over, so the search goes on instead of failing.
  for (const auto& [variable, value] : details.variables) {
    if (host::SameName(variable, name) && value.IsClip()) return value.AsClip();
  }
  return PClip();
}

// A missing argument and one of another type both give a null clip, which lets ChoosePreviewClips
// treat them alike as "not found".
PClip ClipArgument(const host::ScriptDetails& details, std::size_t index) {
  if (index >= details.finalArguments.size() || !details.finalArguments[index].IsClip())
    return PClip();
  return details.finalArguments[index].AsClip();
}

}  // namespace

output::PreviewClips ChoosePreviewClips(const AVSValue& result, const host::ScriptDetails& details,
                                        const char* option) {
  // result is taken as a clip without a test here, so the caller must pass a value that holds one.
  output::PreviewClips clips;
  clips.result = result.AsClip();
  clips.source = ClipVariable(details, "source");
  clips.mask = ClipVariable(details, "mask");
  // The call's arguments fill only the gaps: a clip found through a variable is kept, whatever the
  // script ends in.
  if (host::SameName(details.finalCall, "MaskedMix")) {
    if (!clips.source) clips.source = ClipArgument(details, 0);
    if (!clips.mask) clips.mask = ClipArgument(details, 2);
  } else if (host::SameName(details.finalCall, "Velmor")) {
    if (!clips.source) clips.source = ClipArgument(details, 0);
    if (!clips.mask) clips.mask = clips.result;
    // Set even when both variables were found, since it describes the result panel and not where
    // the mask came from.
    clips.resultIsMask = true;
  }
  if (!clips.source || !clips.mask) {
    throw std::runtime_error(
        std::string(option) +
        " needs a script that ends in MaskedMix(...) or Velmor(...), or that sets the "
        "variables source and mask");
  }
  return clips;
}

void WritePreviewSheet(IScriptEnvironment& env, const output::PreviewClips& clips, int n,
                       const std::string& target) {
  const int frames = clips.result->GetVideoInfo().num_frames;
  // Frames count from 0: with 300 frames, n = 300 is refused and the message names 299.
  if (n >= frames) {
    throw std::runtime_error("--preview " + std::to_string(n) + " is past the clip's last frame (" +
                             std::to_string(frames - 1) + ")");
  }
  output::OutputFile file(target);  // before rendering: a target that cannot be written fails first
  // The sheet, and a panel's conversion beside it, are held while the frames render: both are
  // charged to the run's memory budget first, so a sheet too big for it fails at once.
  const VideoInfo& vi = clips.result->GetVideoInfo();
  // Three panels side by side, widened before multiplying so that the products below are not
  // computed in int. A 1920x1080 clip gives 5760x1080.
  const auto sheetWidth = static_cast<unsigned long long>(vi.width) * 3;
  const auto sheetHeight = static_cast<unsigned long long>(vi.height);
  // What FFmpeg's image writers take at most.
  if ((sheetWidth + 128) * (sheetHeight + 128) >= INT_MAX / 8) {
    throw std::runtime_error("--preview: a sheet of " + std::to_string(sheetWidth) + "x" +
                             std::to_string(sheetHeight) +
                             " pixels is larger than a PNG picture can be written");
  }
  // Three bytes per sheet pixel for the RGB sheet, and one more for the conversion: a panel is a
  // third of the sheet, so its three bytes per pixel come to one per sheet pixel. 5760x1080 takes
  // 24883200 bytes. The size limit above keeps this product within 32 bits.
  const std::size_t sheetBytes = static_cast<std::size_t>(sheetWidth * sheetHeight * 4);
  // With another kind of environment, or with no budget set, nothing is charged and the sheet is
  // rendered all the same.
  auto* host = dynamic_cast<host::Environment*>(&env);
  const std::shared_ptr<host::MemoryBudget> budget = host ? host->Options().budget : nullptr;
  // Declared at function level so that the hold outlasts the if and covers both rendering and
  // writing.
  host::BudgetHold reserved;
  if (budget && !reserved.TryTake(budget, sheetBytes, "the preview sheet")) {
    throw std::runtime_error("--preview: " +
                             budget->NoRoomFor("a sheet of " + std::to_string(sheetWidth) + "x" +
                                               std::to_string(sheetHeight) + " RGB pixels (" +
                                               std::to_string(sheetBytes) + " bytes)"));
  }
  const output::RgbImage sheet = output::RenderPreviewSheet(&env, clips, n);
  output::WritePng(file.WriterPath(), sheet.pixels.data(), sheet.width * 3, sheet.width,
                   sheet.height, target);
  // An exception while rendering or writing skips this step, so an unfinished sheet is never
  // committed.
  file.Commit();
}

}  // namespace velmor::cli
