// SPDX-License-Identifier: MIT
// velmor-run --stats FILE.csv end to end, against masks whose marks the test counts itself:
// hand-made words with the pixels each one marks written down, MaskedMix's output (the pixels
// it took from the overlay), a denoised Velmor mask's 255s. Every thread count and --frames
// range gives the same rows. Also the plot's drawing, which needs no video support.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/motion_plot.h"
#include "cli/motion_report.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kWidth = 10;  // five YUY2 groups a row
constexpr int kHeight = 4;
constexpr int kFrames = 12;
constexpr int kPixels = kWidth * kHeight;

// YUY2 mask words (little-endian, Y0 in bits 0-7) and the pixels each one marks.
struct MaskWord {
  uint32_t word;
  int marks;
};
constexpr MaskWord kYuy2Words[] = {
    {0x00000000u, 0}, {0x000000FFu, 1}, {0x00FF0000u, 1},
    {0x00FF00FFu, 2}, {0x00FA00FAu, 0},  // the 250s of modes 5 and 6 before the vote
    {0x80FF80FFu, 0},                    // white with neutral chroma
    {0x000000FEu, 0}, {0x01FF00FFu, 0}, {0xFF000000u, 0},
};
constexpr MaskWord kRgbWords[] = {
    {0x00000000u, 0},
    {0x01000000u, 1},  // only the fourth byte
    {0x00000001u, 1},
    {0xFFFFFFFFu, 1},
};

void PutWord(Bytes& bytes, uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(word >> (8 * i)));
}

// Frames of seeded pseudo-random words from the table; marks[n] counts frame n's marked pixels.
template <std::size_t N>
Bytes MaskFrames(const MaskWord (&words)[N], int wordsPerFrame, uint32_t seed,
                 std::vector<int>& marks) {
  Bytes bytes;
  marks.assign(kFrames, 0);
  uint32_t state = seed;
  for (int n = 0; n < kFrames; ++n) {
    for (int i = 0; i < wordsPerFrame; ++i) {
      state = state * 1664525u + 1013904223u;
      // Frame 0 marks nothing, so an empty frame is in every report.
      const MaskWord& pick = n == 0 ? words[0] : words[(state >> 16) % N];
      PutWord(bytes, pick.word);
      marks[static_cast<std::size_t>(n)] += pick.marks;
    }
  }
  return bytes;
}

// The report velmor-run should write for frames first .. first + count - 1 (25 frames a second)
// of the frames marked describes, after its header line.
std::string ExpectedCsv(const std::string& header, const std::vector<double>& marked,
                        const std::vector<double>* replaced, int first = 0, int count = kFrames) {
  std::string text = header + "\n";
  text += replaced ? "frame,time,marked,replaced\n" : "frame,time,marked\n";
  char line[96];
  for (int n = first; n < first + count && n < static_cast<int>(marked.size()); ++n) {
    const auto i = static_cast<std::size_t>(n);
    std::snprintf(line, sizeof line, "%d,%.3f,%.6f", n, n / 25.0, marked[i]);
    text += line;
    if (replaced) {
      std::snprintf(line, sizeof line, ",%.6f", (*replaced)[i]);
      text += line;
    }
    text += '\n';
  }
  return text;
}

std::vector<double> Shares(const std::vector<int>& counts, int pixels) {
  std::vector<double> shares;
  for (const int count : counts) shares.push_back(static_cast<double>(count) / pixels);
  return shares;
}

class MotionStatsTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_RUN_PATH);
    return RunProcess(args);
  }

  // The CSV of script at every thread count; fails the test unless they all agree.
  std::string Report(const std::string& script, std::vector<std::string> extra = {}) {
    std::string first;
    for (const char* threads : {"1", "2", "5"}) {
      SCOPED_TRACE(std::string("--threads ") + threads);
      std::vector<std::string> args = extra;
      args.insert(args.end(), {"--threads", threads, "--stats", dir.File("r.csv"), "-e", script});
      const ProcessResult result = Run(args);
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      const Bytes bytes = ReadBytes(dir.File("r.csv"));
      const std::string text(bytes.begin(), bytes.end());
      if (first.empty()) first = text;
      EXPECT_EQ(text, first);
    }
    return first;
  }

  std::string RawSource(const std::string& name, int width, int height, const char* type) {
    return "RawSource(\"" + dir.File(name) + "\", " + std::to_string(width) + ", " +
           std::to_string(height) + ", \"" + type + "\")";
  }

  TempDir dir;
};

TEST_F(MotionStatsTest, CountsMarksAsMaskedMixReadsThem) {
  std::vector<int> yuy2Marks, rgbMarks;
  WriteBytes(dir.File("m.yuy2"), MaskFrames(kYuy2Words, kPixels / 2, 7, yuy2Marks));
  WriteBytes(dir.File("m.rgb"), MaskFrames(kRgbWords, kPixels, 11, rgbMarks));
  struct Case {
    const char* what;
    std::string mask;
    const char* file;
    const std::vector<int>* marks;
  };
  const Case cases[] = {
      {"YUY2 words", RawSource("m.yuy2", kWidth, kHeight, "YUY2"), "m.yuy2", &yuy2Marks},
      {"RGB32 pixels", RawSource("m.rgb", kWidth, kHeight, "RGB32"), "m.rgb", &rgbMarks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = "m = " + c.mask + "\nsource = m\nmask = m\nm";
    const std::vector<double> shares = Shares(*c.marks, kPixels);
    // A mask no Velmor call made is named by its file.
    const std::string header = "# script mask=\"" + dir.File(c.file) + "\"";
    EXPECT_EQ(Report(script), ExpectedCsv(header, shares, nullptr));
    EXPECT_EQ(Report(script, {"--frames", "3:6"}), ExpectedCsv(header, shares, nullptr, 3, 6));
    EXPECT_EQ(Report(script, {"--frames", "9:100"}), ExpectedCsv(header, shares, nullptr, 9, 3));
  }
}

TEST_F(MotionStatsTest, ReplacedCountsWhatMaskedMixTookFromTheOverlay) {
  std::vector<int> mergeMarks, shownMarks;
  WriteBytes(dir.File("merge.yuy2"), MaskFrames(kYuy2Words, kPixels / 2, 3, mergeMarks));
  WriteBytes(dir.File("shown.yuy2"), MaskFrames(kYuy2Words, kPixels / 2, 5, shownMarks));
  // Base luma 0x10, overlay luma 0xEE: a pixel of the output with luma 0xEE came from the overlay.
  Bytes base, overlay;
  for (int i = 0; i < kFrames * kPixels / 2; ++i) {
    PutWord(base, 0x80108010u);
    PutWord(overlay, 0x80EE80EEu);
  }
  WriteBytes(dir.File("base.yuy2"), base);
  WriteBytes(dir.File("overlay.yuy2"), overlay);
  const std::string mix = "MaskedMix(" + RawSource("base.yuy2", kWidth, kHeight, "YUY2") + ", " +
                          RawSource("overlay.yuy2", kWidth, kHeight, "YUY2") + ", " +
                          RawSource("merge.yuy2", kWidth, kHeight, "YUY2") + ")";

  const ProcessResult result = Run({"--stats", dir.File("r.csv"), "-e", mix, "-o", dir.File("o")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Bytes output = ReadBytes(dir.File("o"));
  ASSERT_EQ(output.size(), std::size_t{kFrames} * kPixels * 2);
  std::vector<int> taken(kFrames, 0);
  for (std::size_t i = 0; i < output.size(); i += 2) taken[i / (kPixels * 2)] += output[i] == 0xEE;
  EXPECT_EQ(taken, mergeMarks);
  const std::vector<double> replaced = Shares(taken, kPixels);
  // With the usual script the mask shown is the merge's own; a `mask` variable names another.
  // Both sources are named, and the mask by its file.
  const std::string sources = "# MaskedMix base=\"" + dir.File("base.yuy2") + "\" overlay=\"" +
                              dir.File("overlay.yuy2") + "\"";
  EXPECT_EQ(Report(mix),
            ExpectedCsv(sources + " mask=\"" + dir.File("merge.yuy2") + "\"", replaced, &replaced));
  const std::string shown =
      "mask = " + RawSource("shown.yuy2", kWidth, kHeight, "YUY2") + "\n" + mix;
  EXPECT_EQ(Report(shown), ExpectedCsv(sources + " mask=\"" + dir.File("shown.yuy2") + "\"",
                                       Shares(shownMarks, kPixels), &replaced));
}

TEST_F(MotionStatsTest, AVelmorScriptCountsItsOwnMarks) {
  // A denoised mask holds luma 0 or 255 with zero chroma: its marks are its 255s.
  const std::string script = "Velmor(SceneSource(64, 48, \"YUY2\", 10), mode=2)";
  ASSERT_EQ(Run({"-e", script, "-o", dir.File("mask.raw")}).exitCode, 0);
  const Bytes mask = ReadBytes(dir.File("mask.raw"));
  constexpr int kScenePixels = 64 * 48;
  ASSERT_EQ(mask.size(), std::size_t{10} * kScenePixels * 2);
  std::vector<int> marks(10, 0);
  for (std::size_t i = 0; i < mask.size(); i += 2) marks[i / (kScenePixels * 2)] += mask[i] == 255;
  EXPECT_GT(marks[5], 0);
  // Velmor's defaults where the call leaves them out; a source without a file by its function.
  EXPECT_EQ(Report(script),
            ExpectedCsv("# Velmor mode=2 strength=15 denoise=true source=\"SceneSource\"",
                        Shares(marks, kScenePixels), nullptr));
}

// The header line names the final call, the mask's mode, strength and denoise as the Velmor call
// that made it was given them (by position or by name, its defaults where left out, through the
// filters after it) and the file each source comes from.
TEST_F(MotionStatsTest, TheHeaderSaysWhatTheReportWasMadeOf) {
  WriteBytes(dir.File("a.yuy2"), Bytes(std::size_t{kFrames} * kPixels * 2, 0x80));
  const std::string a = RawSource("a.yuy2", kWidth, kHeight, "YUY2");
  std::string file = "\"";
  file += dir.File("a.yuy2");
  file += '"';
  const struct {
    std::string script;
    std::string header;
  } cases[] = {
      {"Velmor(" + a + ")", "# Velmor mode=1 strength=15 denoise=true source=" + file},
      {"Velmor(" + a + ", 4, 30, false)",
       "# Velmor mode=4 strength=30 denoise=false source=" + file},
      {a + ".Trim(0, 5).velmor(strength=40, mode=6)",
       "# velmor mode=6 strength=40 denoise=true source=" + file},
      {"s = " + a + "\nMaskedMix(s, SceneSource(10, 4, \"YUY2\", 12), s.Velmor(mode=3))",
       "# MaskedMix mode=3 strength=15 denoise=true base=" + file + " overlay=\"SceneSource\""},
      {"source = " + a + "\nmask = Velmor(source, 5, denoise=false)\nmask.Trim(0, 3)",
       "# script mode=5 strength=15 denoise=false source=" + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult result = Run({"--stats", dir.File("r.csv"), "-e", c.script});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Bytes bytes = ReadBytes(dir.File("r.csv"));
    const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.header);
    EXPECT_TRUE(lines[1].starts_with("frame,time,marked")) << lines[1];
  }
}

TEST_F(MotionStatsTest, RefusedRunsWriteNoReport) {
  const std::string report = dir.File("r.csv");
  const std::string mix =
      "a = SceneSource(64, 48)\nMaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string start;  // of the one error line
  };
  const Case cases[] = {
      {{"--stats", dir.File("r.txt"), "-e", mix},
       2,
       "velmor-run: --stats writes FILE.csv or FILE.png, not '" + dir.File("r.txt") + "'"},
      {{"--stats", report, "--stats", report, "-e", mix},
       2,
       "velmor-run: --stats is given more than once"},
      {{"--stats", report, "--preview", "1", "-o", dir.File("s.png"), "-e", mix},
       2,
       "velmor-run: --preview and --stats exclude each other"},
      {{"--stats", report, "-e", "SceneSource(64, 48)"},
       1,
       "velmor-run: --stats needs a script that ends in MaskedMix(...) or Velmor(...), or that "
       "sets the variables source and mask"},
      {{"--stats", report, "--plugin", VELMOR_PLUGIN_PATH, "--plugin", VELMOR_PROBE_PLUGIN_PATH,
        "-e", "a = SceneSource(64, 48, \"YUY2\", 9)\nVelmor(a.FailFrom(4))"},
       1,
       "velmor-run: FailFrom: frame 4 fails"},
      {{"--stats", dir.File("none/r.csv"), "-e", mix}, 1, "velmor-run: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.code);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with(c.start)) << lines[0];
    EXPECT_EQ(dir.List(), std::vector<std::string>{});
  }
}

// The plot says what it shows: its title is the report's labels, and a final MaskedMix's
// replaced share is a line of its own over the marked steps.
TEST(MotionPlotTest, TheTitleAndTheReplacedLineShowWhatTheReportWasMadeOf) {
  const auto plot = [](bool merges, const std::string& mode) {
    cli::MotionStats stats(25, 1, merges);
    // Frame 1: 40 % marked, of which MaskedMix took a quarter.
    stats.Record({0, 0, 100, 0, 100});
    stats.Record({1, 40, 100, 10, 100});
    cli::ReportLabels labels;
    labels.call = merges ? "MaskedMix" : "Velmor";
    labels.fromVelmor = true;
    labels.mode = std::stoi(mode);
    labels.strength = 15;
    labels.sources = {{"source", "/clips/walk.mp4"}};
    stats.SetLabels(labels);
    return cli::PlotMotion(stats);
  };
  // The bytes of rows y0 .. y1 - 1.
  const auto rows = [](const output::RgbImage& image, int y0, int y1) {
    const std::ptrdiff_t width = std::ptrdiff_t{image.width} * 3;
    return std::vector<unsigned char>(image.pixels.begin() + y0 * width,
                                      image.pixels.begin() + y1 * width);
  };
  const auto count = [](const output::RgbImage& image, unsigned char r, unsigned char g,
                        unsigned char b) {
    int found = 0;
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
      found += image.pixels[i] == r && image.pixels[i + 1] == g && image.pixels[i + 2] == b;
    }
    return found;
  };
  const output::RgbImage mode2 = plot(true, "2");
  const output::RgbImage mode5 = plot(true, "5");
  const int titleBottom = cli::kPlotTitleTop + 10;
  // The title row tells the modes apart; the plotted area is the same.
  EXPECT_NE(rows(mode2, cli::kPlotTitleTop, titleBottom),
            rows(mode5, cli::kPlotTitleTop, titleBottom));
  EXPECT_EQ(rows(mode2, cli::kPlotTop, cli::kPlotBottom),
            rows(mode5, cli::kPlotTop, cli::kPlotBottom));
  // The replaced line (and its legend swatch) only where the script ends in MaskedMix.
  const output::RgbImage velmor = plot(false, "2");
  EXPECT_GT(count(mode2, 200, 70, 0), cli::kPlotRight - cli::kPlotLeft);
  EXPECT_EQ(count(velmor, 200, 70, 0), 0);
  // Frame 1's replaced 10 % lies at a quarter of the 50 % axis, below its 40 % marked step.
  const int area = cli::kPlotRight - cli::kPlotLeft;
  const int replacedRow =
      cli::kPlotBottom - (cli::kPlotBottom - cli::kPlotTop) / 5;  // 10 % of a 50 % axis
  bool lineThere = false;
  for (int y = replacedRow - 2; y <= replacedRow + 2; ++y) {
    const std::size_t at = (std::size_t(y) * std::size_t{cli::kPlotWidth} +
                            std::size_t(cli::kPlotLeft + 3 * area / 4)) *
                           3;
    lineThere = lineThere || (mode2.pixels[at] == 200 && mode2.pixels[at + 1] == 70);
  }
  EXPECT_TRUE(lineThere);
}

TEST(MotionPlotTest, StepsShowEachFramesShare) {
  // Two frames: nothing marked, then half the pixels. The axis tops out at 50 %.
  cli::MotionStats stats(25, 1, false);
  stats.Record({.frame = 1, .marked = 50, .maskPixels = 100});
  stats.Record({.frame = 0, .marked = 0, .maskPixels = 100});
  const output::RgbImage plot = cli::PlotMotion(stats);
  ASSERT_EQ(plot.width, cli::kPlotWidth);
  ASSERT_EQ(plot.height, cli::kPlotHeight);
  ASSERT_EQ(plot.pixels.size(), std::size_t{cli::kPlotWidth} * cli::kPlotHeight * 3);
  const auto white = [&](int x, int y) {
    const unsigned char* p =
        &plot.pixels[(std::size_t(y) * std::size_t{cli::kPlotWidth} + std::size_t(x)) * 3];
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  const int middle = (cli::kPlotTop + cli::kPlotBottom) / 2;
  const int area = cli::kPlotRight - cli::kPlotLeft;
  // Away from the grid lines: frame 0 leaves the area blank, frame 1 fills it to the top.
  for (const int y : {cli::kPlotTop + 3, middle + 3, cli::kPlotBottom - 3}) {
    EXPECT_TRUE(white(cli::kPlotLeft + area / 4 + 3, y)) << "frame 0 at row " << y;
    EXPECT_FALSE(white(cli::kPlotLeft + 3 * area / 4 + 3, y)) << "frame 1 at row " << y;
  }
}

TEST(MotionPlotTest, ShareAxisTopsAtTheFirstRoundValueThatHoldsAll) {
  const struct {
    double highest, top;
  } cases[] = {{0, 0.01}, {0.004, 0.01}, {0.01, 0.01}, {0.0101, 0.02}, {0.3, 0.5}, {0.51, 1.0}};
  for (const auto& c : cases) EXPECT_EQ(cli::PlotShareTop(c.highest), c.top) << c.highest;
}

TEST(MotionEventsTest, IntervalsFollowThresholdHysteresisAndMinimumDuration) {
  // Marked shares by frame, at 25 frames a second.
  const std::vector<long long> marked = {0, 0, 100, 100, 25, 0, 100, 0, 100, 100};
  struct Case {
    const char* what;
    gst::MotionRule rule;
    std::string events;
  };
  const Case cases[] = {
      {"the band at 25 % keeps the motion",
       {0.5, 0.3, 0},
       "event,frame,time\nbegin,2,0.080\nend,5,0.200\nbegin,6,0.240\nend,7,0.280\n"
       "begin,8,0.320\nend,10,0.400\n"},
      {"a narrow hysteresis ends at the band",
       {0.5, 0.1, 0},
       "event,frame,time\nbegin,2,0.080\nend,4,0.160\nbegin,6,0.240\nend,7,0.280\n"
       "begin,8,0.320\nend,10,0.400\n"},
      {"two frames (80 ms) at least",
       {0.5, 0.3, 80000000},
       "event,frame,time\nbegin,2,0.080\nend,5,0.200\nbegin,8,0.320\nend,10,0.400\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cli::MotionStats stats(25, 1, false, c.rule);
    for (int n = static_cast<int>(marked.size()) - 1; n >= 0; --n)
      stats.Record({.frame = n, .marked = marked[std::size_t(n)], .maskPixels = 100});
    EXPECT_EQ(stats.EventsCsv(), c.events);
  }
}

TEST(MotionEventsTest, ThePlotShadesTheIntervals) {
  cli::MotionStats stats(25, 1, false);
  stats.Record({.frame = 0, .marked = 0, .maskPixels = 100});
  stats.Record({.frame = 1, .marked = 0, .maskPixels = 100});
  stats.Record({.frame = 2, .marked = 1, .maskPixels = 100});
  stats.Record({.frame = 3, .marked = 0, .maskPixels = 100});
  const output::RgbImage plot = cli::PlotMotion(stats);
  const auto white = [&](int x, int y) {
    const unsigned char* p =
        &plot.pixels[(std::size_t(y) * std::size_t{cli::kPlotWidth} + std::size_t(x)) * 3];
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  };
  const int area = cli::kPlotRight - cli::kPlotLeft;
  const int y = cli::kPlotTop + 3;  // above the 1 % step
  EXPECT_TRUE(white(cli::kPlotLeft + area / 8 + 3, y)) << "frame 0";
  EXPECT_FALSE(white(cli::kPlotLeft + 5 * area / 8 + 3, y)) << "frame 2, in motion";
  EXPECT_TRUE(white(cli::kPlotLeft + 7 * area / 8 + 3, y)) << "frame 3";
}

}  // namespace
}  // namespace velmor::testing
