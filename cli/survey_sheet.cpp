// SPDX-License-Identifier: MIT
#include "cli/survey_sheet.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "cli/bitmap_font.h"
#include "host/engine/render_engine.h"
#include "host/environment.h"
#include "host/mask_marks.h"
#include "host/memory_budget.h"
#include "host/output/output_file.h"
#include "host/output/video_output.h"

namespace velmor::cli {
namespace {

// Builds one still image that compares motion masks of a single frame. RenderSurveySheet sizes a
// grid from the clip, renders the source picture once, then for each cell makes a mask through the
// host, counts its marks, draws them on a copy of the picture, shrinks that copy and pastes it
// under a label. WriteSurveySheet wraps this for the command line: it checks the clip and frame
// number, opens the output and reserves memory before rendering, and commits the file last. Images
// are packed RGB, three bytes a pixel with no row padding, and the offset arithmetic relies on
// that.
constexpr int kModes = 6;
constexpr int kRows = static_cast<int>(std::size(kSurveyStrengths));
constexpr int kPanelWidest = 320;  // panels are the frame shrunk by a whole factor to this
constexpr int kTextScale = 2;
constexpr int kMargin = 8;
constexpr int kLabelHeight = 5 * kTextScale + 6;
constexpr TextColour kLabel{235, 235, 235};
constexpr unsigned char kBackground = 36;

// The frame shrunk by factor, each pixel the mean of a factor x factor block.
output::RgbImage Shrink(const output::RgbImage& from, int factor) {
  // Division drops what does not fill a block: a width of 643 with factor 3 gives 214 columns, and
  // the last source column is not read.
  output::RgbImage to;
  to.width = from.width / factor;
  to.height = from.height / factor;
  to.pixels.resize(static_cast<std::size_t>(to.width) * static_cast<std::size_t>(to.height) * 3);
  const int blockPixels = factor * factor;
  for (int y = 0; y < to.height; ++y) {
    for (int x = 0; x < to.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int dy = 0; dy < factor; ++dy) {
          const unsigned char* row = &from.pixels[(static_cast<std::size_t>(y * factor + dy) *
                                                       static_cast<std::size_t>(from.width) +
                                                   static_cast<std::size_t>(x * factor)) *
                                                  3];
          for (int dx = 0; dx < factor; ++dx) sum += row[dx * 3 + c];
        }
        // Adding half a block rounds to nearest: with factor 3 a sum of 1004 gives 1008 / 9 = 112,
        // where plain division would give 111.
        to.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(to.width) +
                   static_cast<std::size_t>(x)) *
                      3 +
                  static_cast<std::size_t>(c)] =
            static_cast<unsigned char>((sum + blockPixels / 2) / blockPixels);
      }
    }
  }
  return to;
}

// Nothing is clipped, so the caller must place the panel wholly inside the sheet.
void Paste(output::RgbImage& sheet, const output::RgbImage& panel, int x0, int y0) {
  for (int y = 0; y < panel.height; ++y) {
    std::copy_n(
        &panel.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(panel.width) * 3],
        static_cast<std::size_t>(panel.width) * 3,
        &sheet.pixels[(static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(sheet.width) +
                       static_cast<std::size_t>(x0)) *
                      3]);
  }
}

// "MODE 2 STRENGTH 40 2.9%" where the panel is wide enough, else "2/40 2.9%".
std::string Label(const SurveyPanel& panel, int width) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%", panel.markedShare * 100);
  std::string text = "MODE " + std::to_string(panel.mode) + " STRENGTH " +
                     std::to_string(panel.strength) + " " + share;
  if (TextWidth(text, kTextScale) > width) {
    text = std::to_string(panel.mode) + "/" + std::to_string(panel.strength) + " " + share;
  }
  return text;
}

}  // namespace

output::RgbImage RenderSurveySheet(IScriptEnvironment& env, const PClip& source, int n,
                                   std::vector<SurveyPanel>* panels) {
  // env must be a host::Environment; for another type the reference cast throws std::bad_cast.
  auto& host = dynamic_cast<host::Environment&>(env);
  const VideoInfo& vi = source->GetVideoInfo();
  // Rounds up so that no panel is wider than kPanelWidest: 720 gives 1039 / 320 = 3 and panels of
  // 240. The max keeps a zero width from dividing by zero below.
  const int factor = std::max(1, (vi.width + kPanelWidest - 1) / kPanelWidest);
  const int panelWidth = vi.width / factor;
  const int panelHeight = vi.height / factor;
  if (panelWidth < 1 || panelHeight < 1) throw std::runtime_error("--survey: the clip is empty");
  output::RgbImage sheet;
  // A 720x480 clip has 240x160 panels, so the sheet is 8 + 6 * 248 = 1496 wide and 8 + 5 * 184 =
  // 928 high.
  sheet.width = kMargin + kModes * (panelWidth + kMargin);
  sheet.height = kMargin + kRows * (kLabelHeight + panelHeight + kMargin);
  sheet.pixels.assign(
      static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height) * 3,
      kBackground);
  // The source's picture once; each panel is a copy with one mask's marks on it.
  const output::RgbImage picture = output::RenderPicture(&env, source, n);
  for (int row = 0; row < kRows; ++row) {
    for (int mode = 1; mode <= kModes; ++mode) {
      SurveyPanel panel{mode, kSurveyStrengths[row], 0};
      const AVSValue made =
          host.Invoke("Velmor", {AVSValue(source)},
                      {{"mode", AVSValue(mode)}, {"strength", AVSValue(panel.strength)}});
      const PClip mask = made.AsClip();
      const PVideoFrame frame = engine::RenderFrame(*mask.get(), env, n);
      // Counted on the full-size mask, before any shrinking, so the share refers to source pixels:
      // 10000 marks in 720x480 are labelled 2.9%.
      const long long marked = host::MarkedPixels(*frame.get(), vi.width, true);
      panel.markedShare = static_cast<double>(marked) / (static_cast<double>(vi.width) * vi.height);
      // A fresh copy for each panel, or the marks of earlier masks would pile up.
      output::RgbImage withMarks = picture;
      output::DrawMarksOn(&env, mask, n, withMarks);
      // With 240x160 panels, mode 2 in row 1 starts at x = 256, y = 192, and its picture at y =
      // 208, below the label band.
      const int x = kMargin + (mode - 1) * (panelWidth + kMargin);
      const int y = kMargin + row * (kLabelHeight + panelHeight + kMargin);
      Paste(sheet, Shrink(withMarks, factor), x, y + kLabelHeight);
      DrawText(sheet, x, y + 2, Label(panel, panelWidth), kTextScale, kLabel);
      // Appended without clearing, so entries the caller already had stay in front.
      if (panels) panels->push_back(panel);
    }
  }
  return sheet;
}

void WriteSurveySheet(IScriptEnvironment& env, const PClip& source, int n,
                      const std::string& target) {
  const VideoInfo& vi = source->GetVideoInfo();
  if (!vi.IsYUY2()) {
    throw std::runtime_error("--survey: the source is not YUY2; a motion mask needs a YUY2 clip");
  }
  // Frames count from 0: for a clip of 100 frames, 100 is refused and the message names 99.
  if (n >= vi.num_frames) {
    throw std::runtime_error("--survey " + std::to_string(n) + " is past the clip's last frame (" +
                             std::to_string(vi.num_frames - 1) + ")");
  }
  output::OutputFile file(target);  // before rendering: a target that cannot be written fails first
  // The source's picture and one panel's copy of it are held beside the survey: all count
  // against the budget.
  auto& host = dynamic_cast<host::Environment&>(env);
  const std::size_t frameBytes =
      static_cast<std::size_t>(vi.width) * static_cast<std::size_t>(vi.height) * 3;
  // Declared outside the if so that the reservation lasts through rendering and writing. Without a
  // budget nothing is reserved and the sheet is rendered anyway.
  host::BudgetHold reserved;
  if (const auto budget = host.Options().budget;
      budget && !reserved.TryTake(budget, frameBytes * 4, "the survey sheet")) {
    throw std::runtime_error("--survey: " +
                             budget->NoRoomFor("the sheet of a " + std::to_string(vi.width) + "x" +
                                               std::to_string(vi.height) + " frame (" +
                                               std::to_string(frameBytes * 4) + " bytes)"));
  }
  const output::RgbImage sheet = RenderSurveySheet(env, source, n);
  output::WritePng(file.WriterPath(), sheet.pixels.data(), sheet.width * 3, sheet.width,
                   sheet.height, target);
  // Reached only if rendering and encoding did not throw; until then the PNG exists only at
  // WriterPath().
  file.Commit();
}

}  // namespace velmor::cli
