// velmor-run's command line: what to load, what to run and where its frames go.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gst/motion_events.h"
#include "host/environment.h"

namespace velmor::cli {

#if defined(VELMOR_WITH_FFMPEG)
inline constexpr const char* kUsage =
    "velmor-run [--plugin PATH]... [-o OUTPUT] [--frames FIRST:COUNT] [--preview N] [--info] "
    "[--stats FILE.csv|FILE.png] [--cpu c|sse2|avx2] [--threads N] [--memory MB] "
    "(SCRIPT_FILE | -e TEXT)";
// What --help adds after the usage: what this build lacks.
inline constexpr const char* kBuildFeatures = "";
#else
inline constexpr const char* kUsage =
    "velmor-run [--plugin PATH]... [-o OUTPUT] [--frames FIRST:COUNT] [--info] "
    "[--stats FILE.csv] [--cpu c|sse2|avx2] [--threads N] [--memory MB] (SCRIPT_FILE | -e TEXT)";
inline constexpr const char* kBuildFeatures =
    "this build reads and writes raw frames only: RawSource and SceneSource in, raw frames out "
    "(a file, NUL or - for standard output); VideoSource, video and picture outputs, --preview "
    "and --stats FILE.png need a build with FFmpeg (Linux)";
#endif

// The most worker threads --threads takes; each holds a whole filter graph of its own.
inline constexpr int kMaxThreads = 256;

// Frames first .. first + count - 1 of the result.
struct FrameRange {
  int first = 0;
  int count = 0;
};

struct RunOptions {
  std::vector<std::string> plugins;   // none: the project's own plug-in is loaded
  std::optional<std::string> output;  // "-" is standard output
  std::optional<FrameRange> frames;   // --frames: only these frames are written
  std::optional<int> preview;         // --preview N: a PNG sheet of frame N instead of a run
  std::optional<std::string> stats;   // --stats FILE: the motion report of the run
  gst::MotionRule motion;             // --motion-threshold, -hysteresis, -min-duration (ns)
  bool info = false;
  bool help = false;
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

// args excludes the program name. Throws UsageError.
RunOptions ParseArguments(const std::vector<std::string>& args);

// The threads a run asks for: --threads, or else one per core (at least one, and at most four in
// a 32-bit process). The render uses fewer when the memory budget holds fewer.
int ThreadCount(const RunOptions& options);

}  // namespace velmor::cli
