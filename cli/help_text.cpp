// SPDX-License-Identifier: MIT
#include "cli/help_text.h"

#include "cli/arguments.h"

namespace velmor::cli {
namespace {

#if defined(VELMOR_WITH_FFMPEG)
// Empty rather than a space or a dash, because HelpText() also tests it with empty() to choose how
// the --stats entry closes; text here would bring the FFmpeg wording into a build that has FFmpeg.
constexpr const char* kVideoOnly = "";
#else
// The leading space belongs to the note: HelpText() appends it straight after an entry's last
// word, before the newline, so "- is standard output" becomes "- is standard output (needs a build
// with FFmpeg)".
constexpr const char* kVideoOnly = " (needs a build with FFmpeg)";
#endif

// --cpu with this architecture's levels, padded to the column the descriptions start in.
std::string CpuOption() {
  // The macro has to expand to a string literal, since it is joined to the prefix by literal
  // concatenation. The prefix takes 8 characters, which leaves 15 for the levels before the
  // description is pushed out of its column.
  std::string option = "  --cpu " VELMOR_CPU_LEVEL_CHOICES;
  // Descriptions start after 24 characters. Levels of 10 characters make 18, padded with six
  // spaces to 24; levels of 16 make 24 already, so one space is added and the description starts
  // at 25, still apart from the levels. The explicit ' ' matters: resize() fills with null
  // characters by default, and main() prints the text through c_str(), which would end at the
  // first of them.
  option.resize(option.size() < 24 ? 24 : option.size() + 1, ' ');
  return option;
}

}  // namespace

// Builds the text anew on each call. Only the --cpu levels and the FFmpeg notes follow the build;
// option names, defaults and exit codes are plain text, so a change to one of them elsewhere has
// to be repeated here. main() passes the result as an argument to "%s", so a percent sign in it
// needs no doubling, and adds no newline after it, so the last line brings its own.
std::string HelpText() {
  // A std::string, not the bare pointer: two C strings cannot be added, and this operand is what
  // makes the first + below a string concatenation.
  const std::string video = kVideoOnly;
  // Adjacent literals merge before any + applies, so a piece that varies by build needs a + on
  // both sides, and a line ends only where \n is written, not where a literal does. The --stats
  // entry leaves its parenthesis open and closes it by video.empty(): "(a plot)" with FFmpeg, "(a
  // plot, needs a build with FFmpeg)" without, where appending the usual note would give two
  // parentheses in a row.
  return "Runs a script with the Velmor plug-in and writes the frames of its result.\n"
         "\n"
         "Options:\n"
         "  -o OUTPUT             where the frames go, by extension: .mkv or .avi (FFV1, "
         "lossless),\n"
         "                        .mp4 (H.264), .y4m, .png (one frame); any other name takes raw\n"
         "                        frames; - is standard output" +
         video +
         "\n"
         "  -c y4m|raw            YUV4MPEG2 to OUTPUT whatever its name (standard output too)\n"
         "  --codec NAME          the encoder of a .mp4, .mkv or .avi file (also -c:v): libx264,\n"
         "                        libx265, libvpx-vp9 or mpeg4 (.mp4, .mkv; mpeg4 .avi too);\n"
         "                        ffv1 or utvideo, lossless (.mkv, .avi). Default: .mp4 libx264,\n"
         "                        .mkv and .avi ffv1 (lossless, large)" +
         video +
         "\n"
         "  --crf N               constant quality, lower is better: libx264 and libx265 0 to 51\n"
         "                        (default 16 and 18), libvpx-vp9 0 to 63 (default 31)\n"
         "  --bitrate RATE        average bits per second in place of a CRF, such as 2M or 800k\n"
         "                        (also -b:v; mpeg4's default is a fixed quantizer of 2)\n"
         "  --preset NAME         libx264 and libx265: ultrafast to placebo (default medium)\n"
         "  --autorotate          turn the frames upright as the source's display rotation says\n"
         "                        (else .mp4 keeps the rotation and the others say it is lost)\n"
         "  --no-audio            no audio in OUTPUT (by default .mkv, .mp4 and .avi carry the\n"
         "                        audio of the source the result's frames are, frame for frame)\n"
         "  --audio FILE          OUTPUT carries FILE's audio instead, its start with frame 0" +
         video +
         "\n"
         "  -e TEXT               the script itself, in place of SCRIPT_FILE (- reads standard "
         "input)\n"
         "  --frames FIRST:COUNT  only COUNT frames from frame FIRST\n"
         "  --segment K/N         only segment K of N of the frames, for a batch run\n"
         "  --preview N           frame N of the source, the mask and the result, as a PNG\n"
         "                        (-o FILE.png)" +
         video +
         "\n"
         "  --survey N            frame N under every mode at five strengths, as a PNG\n"
         "                        (-o FILE.png)" +
         video +
         "\n"
         "  --suggest-strength    print a strength for each mode, measured from the clip\n"
         "  --stats FILE          the share of each frame the mask marks: FILE.csv, or FILE.png\n"
         "                        (a plot" +
         (video.empty() ? std::string(")") : ", needs a build with FFmpeg)") +
         "\n"
         "  --motion-threshold S  --stats: motion begins where the marked share passes S (0.01)\n"
         "  --motion-hysteresis H --stats: and ends where it falls below S - H (0.005)\n"
         "  --motion-min-duration SECONDS\n"
         "                        --stats: shorter stretches of motion are not events (0)\n"
         "  --info                print the result's size, pixel type, frame count, rate and\n"
         "                        timing (the constant rate, or the source's frame times)\n"
         "  --plugin PATH         load this plug-in in place of Velmor's own (may be repeated)\n" +
         CpuOption() + "the highest instruction set the plug-ins may use\n" +
         "  --threads N           render on up to N workers (default: one per core, fewer where\n"
         "                        more would not pay)\n"
         "  --memory MB           the memory budget for frames and pictures (default: a quarter "
         "of\n"
         "                        the memory, 256 to 2048 MB)\n"
         "  --version             the version, and whether this build has FFmpeg and which CPU\n"
         "                        levels\n"
         "  -h, --help            this text\n"
         "\n"
         "Script functions:\n"
         "  Velmor(clip, mode=1, strength=15, denoise=true, fast=false)\n"
         "                        the motion mask of a YUY2 clip; modes 1 to 6\n"
         "  MaskedMix(base, overlay, mask)\n"
         "                        the overlay's pixels where the mask marks, the base's elsewhere\n"
         "  VideoSource(path, pixel_type=\"YUY2\")\n"
         "                        the first video stream of a media file" +
         video +
         "\n"
         "  Y4MSource(path)       a YUV4MPEG2 stream from a file or standard input (\"-\")\n"
         "  RawSource(path, width, height, pixel_type, fps_num=25, fps_den=1)\n"
         "                        raw YUY2 or RGB32 frames from a file\n"
         "  SceneSource(width=320, height=240, pixel_type=\"YUY2\", frames=60)\n"
         "                        a synthetic moving scene\n"
         "  Trim(clip, first, last=0)\n"
         "                        frames first to last (0: to the end; negative: a count)\n"
         "  LoadPlugin(path)      load another plug-in\n"
         "\n"
         "Environment: VELMOR_CPU, VELMOR_MEMORY, VELMOR_INDEX_CACHE, VELMOR_PLUGIN, "
         "VELMOR_POISON,\n"
         "VELMOR_GUARD, VELMOR_FRAME_OFFSET.\n"
         "Exit status: 0 success, 1 a script, input or output error, 2 a usage error.\n";
}

}  // namespace velmor::cli
