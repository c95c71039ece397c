// SPDX-License-Identifier: MIT
// A small bitmap font for the runner's pictures (plots, survey sheets): glyphs of 3 x 5 cells
// drawn at a whole-number scale, so the pictures need no font library and look the same on
// every machine. It holds digits, capital letters and a little punctuation (. % - : / = ( ) , _
// +, and s for seconds); other characters draw as blanks.
#pragma once

#include <string_view>

#include "host/output/preview.h"

namespace velmor::cli {

struct TextColour {
  unsigned char r, g, b;
};

// Width in pixels of text at the given scale (each glyph 3 cells and a cell of space).
int TextWidth(std::string_view text, int scale);
inline int TextHeight(int scale) {
  return 5 * scale;
}

// Draws text with its top left corner at (x, y); pixels outside the image are skipped.
void DrawText(output::RgbImage& image, int x, int y, std::string_view text, int scale,
              TextColour colour);

}  // namespace velmor::cli
