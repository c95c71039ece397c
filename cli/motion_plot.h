// SPDX-License-Identifier: MIT
// The picture of a motion report: the share of pixels the mask marks, frame by frame over time.
// Drawn here, pixel by pixel, with the runner's small bitmap font for its title, axes and legend,
// so it needs no library and looks the same everywhere.
#pragma once

#include "cli/motion_stats.h"
#include "host/output/preview.h"

namespace velmor::cli {

// Plot size and the plotting area inside it. Above the area: the title (what the report was made
// of) and the share axis' caption; below it: the time axis' labels and caption, and the legend.
inline constexpr int kPlotWidth = 720;
inline constexpr int kPlotHeight = 280;
inline constexpr int kPlotLeft = 52;                // first column of the area
inline constexpr int kPlotRight = kPlotWidth - 16;  // one past its last column
inline constexpr int kPlotTitleTop = 6;
inline constexpr int kPlotCaptionTop = 26;  // the share axis' caption
inline constexpr int kPlotTop = 44;
inline constexpr int kPlotBottom = kPlotHeight - 64;  // the time axis; the area ends above it
inline constexpr int kPlotLegendTop = kPlotHeight - 20;

// Each frame is a step as wide as its share of the time axis and as high as its marked share,
// filled; where frames outnumber columns, a column shows the highest of its frames. For a final
// MaskedMix, the share it replaced is drawn as a line over the steps. The share axis runs from 0
// to the smallest of 1, 2, 5, 10, 20, 50 and 100 % that holds every sample, with five
// divisions; the time axis is labelled in seconds (frame numbers without a frame rate) at a
// round step. The title is the labels' (ReportLabels::Title), cut to the width; the legend
// names the steps, the motion's shading and the replaced line, with the mean shares.
output::RgbImage PlotMotion(const MotionStats& stats);

// The share axis' top, as a fraction of 1, for the highest share plotted.
double PlotShareTop(double highest);

}  // namespace velmor::cli
