// SPDX-License-Identifier: MIT
#include "cli/motion_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/bitmap_font.h"

namespace velmor::cli {
namespace {

struct Colour {
  unsigned char r, g, b;
};

constexpr Colour kBackground{255, 255, 255};
constexpr Colour kGrid{226, 226, 226};
constexpr Colour kAxis{90, 90, 90};
constexpr Colour kText{40, 40, 40};
constexpr Colour kFill{150, 188, 228};
constexpr Colour kEdge{24, 82, 160};
constexpr Colour kMotion{255, 236, 200};  // behind the frames in motion
constexpr Colour kReplaced{200, 70, 0};   // MaskedMix's replaced share

// The axes' labels: the runner's bitmap font at twice its cell size.
constexpr int kScale = 2;
constexpr int kGlyphHeight = 5 * kScale;

class Canvas {
 public:
  Canvas(int width, int height) {
    image_.width = width;
    image_.height = height;
    image_.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    Fill(0, 0, width, height, kBackground);
  }

  // Pixels x0 .. x1 - 1 of rows y0 .. y1 - 1, clipped to the picture.
  void Fill(int x0, int y0, int x1, int y1, Colour colour) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, image_.width);
    y1 = std::min(y1, image_.height);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        unsigned char* p =
            &image_.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image_.width) +
                            static_cast<std::size_t>(x)) *
                           3];
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
      }
    }
  }

  // Without the space after the last character.
  static int TextWidth(const std::string& text) {
    return text.empty() ? 0 : cli::TextWidth(text, kScale) - kScale;
  }

  // text with its top left corner at x, y; characters without a glyph are left blank.
  void Text(int x, int y, const std::string& text, Colour colour) {
    DrawText(image_, x, y, text, kScale, {colour.r, colour.g, colour.b});
  }

  output::RgbImage Take() { return std::move(image_); }

 private:
  output::RgbImage image_;
};

// The smallest of 1, 2 and 5 times a power of ten that splits span into at most most steps.
double RoundStep(double span, int most) {
  double step = std::pow(10.0, std::floor(std::log10(span / most)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (span / (step * factor) <= most + 1e-9) return step * factor;
  }
  return step * 10;
}

// A share as a percentage with one decimal: "3.4 %".
std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", share * 100);
  return text;
}

// text cut, with "...", to at most width pixels.
std::string Fitted(std::string text, int width) {
  if (Canvas::TextWidth(text) <= width) return text;
  while (!text.empty() && Canvas::TextWidth(text + "...") > width) text.pop_back();
  return text + "...";
}

// value with as many decimals as step needs to tell its multiples apart.
std::string Label(double value, double step) {
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[32];
  // A tick a rounding error below zero is zero, not "-0".
  std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(value) < step / 2 ? 0.0 : value);
  return text;
}

}  // namespace

double PlotShareTop(double highest) {
  for (const double top : {0.01, 0.02, 0.05, 0.1, 0.2, 0.5}) {
    if (highest <= top) return top;
  }
  return 1.0;
}

output::RgbImage PlotMotion(const MotionStats& stats) {
  const std::vector<MotionSample> samples = stats.Samples();
  Canvas canvas(kPlotWidth, kPlotHeight);
  const int areaWidth = kPlotRight - kPlotLeft;
  const int areaHeight = kPlotBottom - kPlotTop;

  const bool merges = stats.Merges();
  double highest = 0;
  double markedSum = 0;
  double replacedSum = 0;
  for (const MotionSample& sample : samples) {
    highest = std::max(highest, sample.MarkedShare());
    if (merges) highest = std::max(highest, sample.ReplacedShare());
    markedSum += sample.MarkedShare();
    replacedSum += sample.ReplacedShare();
  }
  const double count = std::max<double>(static_cast<double>(samples.size()), 1);

  const std::string title = stats.Labels().Empty() ? "MOTION REPORT" : stats.Labels().Title();
  canvas.Text(8, kPlotTitleTop, Fitted(title, kPlotWidth - 16), kText);
  canvas.Text(8, kPlotCaptionTop, "SHARE OF THE PICTURE MARKED", kText);
  const double top = PlotShareTop(highest);
  const auto rowOf = [&](double share) {
    return kPlotBottom - static_cast<int>(std::lround(std::min(share / top, 1.0) * areaHeight));
  };

  // Share axis: five divisions, labelled in percent.
  for (int k = 0; k <= 5; ++k) {
    const double share = top * k / 5;
    const int y = rowOf(share);
    canvas.Fill(kPlotLeft, y, kPlotRight, y + 1, kGrid);
    const std::string label = Label(share * 100, top * 20) + "%";
    canvas.Text(kPlotLeft - 8 - Canvas::TextWidth(label), y - kGlyphHeight / 2, label, kText);
  }

  // Time axis, from the first frame's start to the last frame's end.
  const int firstFrame = samples.empty() ? 0 : samples.front().frame;
  const int endFrame = samples.empty() ? 1 : samples.back().frame + 1;
  const auto timeOf = [&](int n) { return stats.HasTime() ? stats.Seconds(n) : double(n); };
  const double start = timeOf(firstFrame);
  const double span = std::max(timeOf(endFrame) - start, 1e-9);

  // The motion intervals, shaded over the whole height of the area.
  for (const MotionInterval& interval : stats.Intervals()) {
    const auto columnOf = [&](int n) {
      return kPlotLeft + static_cast<int>(std::lround((timeOf(n) - start) / span * areaWidth));
    };
    canvas.Fill(columnOf(interval.begin), kPlotTop,
                std::max(columnOf(interval.end), columnOf(interval.begin) + 1), kPlotBottom,
                kMotion);
  }
  const double step = stats.HasTime() ? RoundStep(span, 8) : std::max(1.0, RoundStep(span, 8));
  const std::string unit = stats.HasTime() ? "s" : "";
  for (double tick = std::ceil(start / step - 1e-9) * step; tick <= start + span + 1e-9 * step;
       tick += step) {
    const int x =
        kPlotLeft + static_cast<int>(std::lround((tick - start) / span * (areaWidth - 1)));
    canvas.Fill(x, kPlotTop, x + 1, kPlotBottom, kGrid);
    canvas.Fill(x, kPlotBottom, x + 1, kPlotBottom + 5, kAxis);
    const std::string label = Label(tick, step) + unit;
    canvas.Text(x - Canvas::TextWidth(label) / 2, kPlotBottom + 9, label, kText);
  }
  const std::string timeCaption = stats.HasTime() ? "TIME (SECONDS)" : "FRAME";
  canvas.Text(kPlotLeft + (areaWidth - Canvas::TextWidth(timeCaption)) / 2, kPlotBottom + 26,
              timeCaption, kText);

  // The frames: column x shows the highest share of the frames that fall on it.
  if (!samples.empty()) {
    const auto frames = static_cast<long long>(samples.size());
    // The highest share of the frames that fall on column, by share.
    const auto highestOn = [&](int column, double (MotionSample::*share)() const) {
      const long long firstSample = column * frames / areaWidth;
      const long long lastSample =
          std::max(firstSample, ((column + 1) * frames + areaWidth - 1) / areaWidth - 1);
      double most = 0;
      for (long long i = firstSample; i <= lastSample && i < frames; ++i)
        most = std::max(most, (samples[static_cast<std::size_t>(i)].*share)());
      return most;
    };
    int previousRow = kPlotBottom;
    for (int column = 0; column < areaWidth; ++column) {
      const double share = highestOn(column, &MotionSample::MarkedShare);
      int row = rowOf(share);
      if (share > 0 && row == kPlotBottom) row = kPlotBottom - 1;  // any marks show
      const int x = kPlotLeft + column;
      canvas.Fill(x, row, x + 1, kPlotBottom, kFill);
      canvas.Fill(x, std::min(row, previousRow), x + 1, std::max(row, previousRow) + 1, kEdge);
      previousRow = row;
    }
    if (merges) {
      previousRow = rowOf(highestOn(0, &MotionSample::ReplacedShare));
      for (int column = 0; column < areaWidth; ++column) {
        const int row = rowOf(highestOn(column, &MotionSample::ReplacedShare));
        const int x = kPlotLeft + column;
        canvas.Fill(x, std::min(row, previousRow), x + 1, std::max(row, previousRow) + 2,
                    kReplaced);
        previousRow = row;
      }
    }
  }

  // The legend: a swatch and its words for each thing drawn.
  int legendX = kPlotLeft;
  const auto legend = [&](Colour swatch, Colour edge, const std::string& text) {
    canvas.Fill(legendX, kPlotLegendTop, legendX + 16, kPlotLegendTop + kGlyphHeight, edge);
    canvas.Fill(legendX + 1, kPlotLegendTop + 1, legendX + 15, kPlotLegendTop + kGlyphHeight - 1,
                swatch);
    canvas.Text(legendX + 22, kPlotLegendTop, text, kText);
    legendX += 22 + Canvas::TextWidth(text) + 24;
  };
  legend(kFill, kEdge, "MARKED, MEAN " + Percent(markedSum / count));
  legend(kMotion, kMotion, "MOTION");
  if (merges)
    legend(kReplaced, kReplaced, "REPLACED BY MASKEDMIX, MEAN " + Percent(replacedSum / count));

  canvas.Fill(kPlotLeft - 1, kPlotTop, kPlotLeft, kPlotBottom + 1, kAxis);
  canvas.Fill(kPlotLeft - 1, kPlotBottom, kPlotRight, kPlotBottom + 1, kAxis);
  return canvas.Take();
}

}  // namespace velmor::cli
