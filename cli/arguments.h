// SPDX-License-Identifier: MIT
// velmor-run's command line: what to load, what to run and where its frames go.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gst/motion_events.h"
#include "host/environment.h"
#include "host/output/encoder_settings.h"
#include "host/output/output_kind.h"

namespace velmor::cli {

#if defined(VELMOR_WITH_FFMPEG)
inline constexpr const char* kUsage =
    "velmor-run [--plugin PATH]... [-o OUTPUT] [--codec NAME] [--crf N|--bitrate RATE] "
    "[--preset NAME] [--autorotate] [--frames FIRST:COUNT|--segment K/N] [--preview N] "
    "[--survey N] [--suggest-strength] [--info] [--stats FILE.csv|FILE.png] [-c y4m|raw] "
    "[--no-audio|--audio FILE] [--cpu " VELMOR_CPU_LEVEL_CHOICES
    "] [--threads N] [--memory MB] "
    "(SCRIPT_FILE | -e TEXT)";
// What --help adds after the usage: what this build lacks.
inline constexpr const char* kBuildFeatures = "";
#else
inline constexpr const char* kUsage =
    "velmor-run [--plugin PATH]... [-o OUTPUT] [--frames FIRST:COUNT|--segment K/N] "
    "[--suggest-strength] [--info] [--stats FILE.csv] [-c y4m|raw] "
    "[--cpu " VELMOR_CPU_LEVEL_CHOICES "] [--threads N] [--memory MB] (SCRIPT_FILE | -e TEXT)";
inline constexpr const char* kBuildFeatures =
    "this build reads and writes raw frames and YUV4MPEG only: RawSource, Y4MSource and "
    "SceneSource in, raw frames or YUV4MPEG (-c y4m, .y4m) out (a file, NUL or - for standard "
    "output); VideoSource, video and picture outputs, --preview "
    "and --stats FILE.png need a build with FFmpeg (Linux)";
#endif

// The most worker threads --threads takes; each holds a whole filter graph of its own.
inline constexpr int kMaxThreads = 256;

// Frames first .. first + count - 1 of the result.
struct FrameRange {
  int first = 0;
  int count = 0;
};

// Segment index of count (1 <= index <= count): one of count stretches of nearly equal length
// that together hold every frame of the result once, in order.
struct Segment {
  int index = 1;
  int count = 1;
};

struct RunOptions {
  std::vector<std::string> plugins;   // none: the project's own plug-in is loaded
  std::optional<std::string> output;  // "-" is standard output
  bool y4m = false;                   // -c y4m: the output is YUV4MPEG2, whatever its name
  output::EncoderSettings encoder;    // --codec, --crf, --bitrate, --preset: a video file's
  bool autorotate = false;            // --autorotate: frames turned as the source's rotation says
  std::optional<FrameRange> frames;   // --frames: only these frames are written
  std::optional<Segment> segment;     // --segment: only this segment's frames are written
  std::optional<int> preview;         // --preview N: a PNG sheet of frame N instead of a run
  std::optional<std::string> stats;   // --stats FILE: the motion report of the run
  std::optional<int> survey;          // --survey N: modes and strengths on frame N, as a PNG
  bool suggestStrength = false;       // --suggest-strength: a strength per mode, measured
  gst::MotionRule motion;             // --motion-threshold, -hysteresis, -min-duration (ns)
  bool noAudio = false;               // --no-audio: the output carries no audio
  std::optional<std::string> audio;   // --audio FILE: the output carries FILE's audio
  bool info = false;
  bool help = false;
  bool version = false;  // --version: the version and what the build holds, nothing else
  std::optional<std::string> scriptFile;
  std::optional<std::string> scriptText;  // from -e
  std::optional<host::CpuLevel> cpu;      // overrides VELMOR_CPU
  std::optional<int> threads;             // none: one per core
  std::optional<std::size_t> memory;      // --memory, in bytes; overrides VELMOR_MEMORY
};

// A command line that cannot be run; what() is one line without the usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "FIRST:COUNT", both decimal, first >= 0 and count >= 1. Throws UsageError.
FrameRange ParseFrameRange(const std::string& text);

// "K/N", both decimal, 1 <= K <= N. Throws UsageError.
Segment ParseSegment(const std::string& text);

// The frames of segment of a result of totalFrames frames: segment K of N starts at frame
// floor((K - 1) * total / N) and ends before floor(K * total / N). Throws std::runtime_error when
// the result has fewer frames than segments, since a segment without frames writes no output.
FrameRange SegmentFrames(const Segment& segment, int totalFrames);

// args excludes the program name. Throws UsageError.
RunOptions ParseArguments(const std::vector<std::string>& args);

// What -o writes: -c y4m's YUV4MPEG2, raw frames to standard output, else by the name's
// extension (raw frames without -o).
output::OutputKind OutputKindOf(const RunOptions& options);

// The threads a run asks for: --threads, or else one per core (at least one, and at most four in
// a 32-bit process). The render uses fewer when the memory budget holds fewer.
int ThreadCount(const RunOptions& options);

}  // namespace velmor::cli
