// SPDX-License-Identifier: MIT
#include "cli/arguments.h"

#include <algorithm>
#include <cctype>

#include "cli/motion_report.h"
#include "host/cores.h"
#include "host/memory_budget.h"
#include "host/output/output_file.h"
#include "host/output/video_output.h"
#include "host/signature.h"

namespace velmor::cli {

#if defined(_WIN32)
// Turns the command line into a RunOptions, or throws UsageError with a message for the user.
// ParseArguments walks the words once, and each value is checked by a small parser as it is met.
// Rules that join several options run after the walk, so the order in which the options were typed
// does not matter to them. SegmentFrames, OutputKindOf and ThreadCount then derive working values
// from the parsed result. SegmentFrames also needs the clip's frame count, so a bad split shows up
// there as a runtime_error and not as a UsageError.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
namespace {

// The device that takes frames and keeps none.
#if defined(_WIN32)
constexpr const char* kDiscardTarget = "NUL";
#else
// Used only in the text of the "no output given" error; nothing here opens it.
constexpr const char* kDiscardTarget = "/dev/null";
#endif

// The value of an option given as "--name VALUE" or "--name=VALUE"; advances i past it.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
               std::string& value) {
  const std::string& arg = args[i];
  if (arg == name) {
    // The next word is taken as it stands, even with a leading dash. That lets "-o -" work, and it
    // also means "--stats --info" reads "--info" as the value.
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    value = args[++i];
    return true;
  }
  // The length test keeps the "=" form to names longer than two characters: "--crf=20" is split,
  // while "-o=x" matches nothing here and ends as an unknown option. "--name=" yields an empty
  // value, so callers that cannot use one must test for it.
  if (name.size() > 2 && arg.compare(0, name.size() + 1, name + "=") == 0) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// What counts is whether the slot is filled, not what it holds: an empty string given first still
// makes the second use an error.
void SetOnce(std::optional<std::string>& slot, const std::string& value, const char* what) {
  if (slot) throw UsageError(std::string(what) + " is given more than once");
  slot = value;
}

// A whole decimal number in [0, INT_MAX], or -1.
int ParseCount(const std::string& text) {
  // Ten characters are enough for INT_MAX and keep the sum far inside long long, so the loop
  // cannot overflow. Leading zeros count towards the ten. Signs and spaces fail the digit test
  // below.
  if (text.empty() || text.size() > 10) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  // Ten digits can still pass INT_MAX: 2147483648 gives -1.
  return value > 2147483647LL ? -1 : static_cast<int>(value);
}

// --motion-threshold and --motion-hysteresis: a share from 0 to 1; --motion-min-duration:
// seconds, 0 or more.
double MotionValue(const std::string& name, const std::string& value, double most) {
  std::size_t used = 0;
  double number = -1;
  try {
    number = std::stod(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stod by itself also takes leading spaces, a sign, "inf" and "nan"; asking for a digit or a dot
  // first shuts these out. The cast is needed because isdigit is undefined for negative char
  // values.
  const bool plain =
      !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '.');
  // Comparing used with the length refuses trailing text: "0.5s" stops after 3 of 4 characters. An
  // empty value would pass that comparison with 0 equal to 0, so plain has to catch it.
  if (!plain || used != value.size() || !(number >= 0) || number > most) {
    throw UsageError(name +
                     (most <= 1 ? " takes a share from 0 to 1" : " takes seconds, 0 or more") +
                     ", not '" + value + "'");
  }
  return number;
}

// "native" is refused here whatever ParseCpuLevel makes of it. level starts uninitialised and is
// read only after ParseCpuLevel has returned true.
host::CpuLevel CpuLevelValue(const std::string& value) {
  host::CpuLevel level;
  if (host::SameName(value, "native") || !host::ParseCpuLevel(value, level)) {
    throw UsageError(std::string("--cpu takes ") + host::kCpuLevelWords + ", not '" + value + "'");
  }
  return level;
}

// ParseCount's -1 for malformed text falls below the lower bound, so one range test covers both
// bad text and bad numbers.
int ThreadsValue(const std::string& value) {
  const int count = ParseCount(value);
  if (count < 1 || count > kMaxThreads) {
    throw UsageError("--threads takes a number from 1 to " + std::to_string(kMaxThreads) +
                     ", not '" + value + "'");
  }
  return count;
}

}  // namespace

// "100:50" means 50 frames starting at frame 100, so 100 to 149. A missing colon, an empty side or
// a second colon leaves -1 in a part and fails the test. The range is not compared with the clip's
// length here.
FrameRange ParseFrameRange(const std::string& text) {
  const std::size_t colon = text.find(':');
  const int first = colon == std::string::npos ? -1 : ParseCount(text.substr(0, colon));
  const int count = colon == std::string::npos ? -1 : ParseCount(text.substr(colon + 1));
  if (first < 0 || count < 1) {
    throw UsageError(
        "--frames takes FIRST:COUNT (a first frame of 0 or more and a count of 1 "
        "or more), not '" +
        text + "'");
  }
  return FrameRange{first, count};
}

// K counts from 1, so "1/1" is the whole clip, while "0/3" and "4/3" are refused. SegmentFrames
// relies on these bounds: it divides by N and expects K <= N.
Segment ParseSegment(const std::string& text) {
  const std::size_t slash = text.find('/');
  const int index = slash == std::string::npos ? -1 : ParseCount(text.substr(0, slash));
  const int count = slash == std::string::npos ? -1 : ParseCount(text.substr(slash + 1));
  if (index < 1 || count < 1 || index > count) {
    throw UsageError("--segment takes K/N (segment K of N, 1 <= K <= N), not '" + text + "'");
  }
  return Segment{index, count};
}

// Segment K runs from floor((K-1)*total/N) up to floor(K*total/N). Ten frames in 3 segments start
// at 0, 3 and 6 and hold 3, 3 and 4 frames. The end of one segment is computed by the same formula
// as the start of the next, so the segments join with no gap or overlap.
FrameRange SegmentFrames(const Segment& segment, int totalFrames) {
  // With at least as many frames as segments, every segment gets one frame or more. Since count is
  // 1 or more, an empty clip fails here too.
  if (totalFrames < segment.count) {
    throw std::runtime_error("--segment " + std::to_string(segment.index) + "/" +
                             std::to_string(segment.count) + ": the result has " +
                             std::to_string(std::max(totalFrames, 0)) + " frames, fewer than " +
                             std::to_string(segment.count) + " segments");
  }
  // In 64 bits: index * total can pass INT_MAX.
  const auto start = [&](int index) {
    // The quotient is at most totalFrames because index never exceeds count, so narrowing it back
    // to int loses nothing.
    return static_cast<int>(static_cast<long long>(index) * totalFrames / segment.count);
  };
  const int first = start(segment.index - 1);
  return FrameRange{first, start(segment.index) - first};
}

// Repeats are handled in three ways: --plugin collects its values in order, -c and the motion
// options let the last one win, and the other options with a value throw. Plain switches may be
// repeated without effect.
RunOptions ParseArguments(const std::vector<std::string>& args) {
  RunOptions options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // This refers to the option's own word and keeps doing so when TakeValue moves i on to the
    // value.
    const std::string& arg = args[i];
    std::string value;
    // A lone "-" or an empty word counts as a script name, and after "--" so does every word, even
    // one with a dash. On Windows "/?" has no dash, so it is held back here to reach the help
    // branch.
    if ((optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") &&
        !(kWindows && !optionsEnded && arg == "/?")) {
      if (options.scriptFile) throw UsageError("more than one script file given");
      options.scriptFile = arg;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help" || (kWindows && arg == "/?")) {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--info") {
      options.info = true;
    } else if (TakeValue(args, i, "--plugin", value)) {
      options.plugins.push_back(value);
    } else if (TakeValue(args, i, "-o", value)) {
      if (value.empty()) throw UsageError("-o needs a file name (- is standard output)");
      SetOnce(options.output, value, "-o");
    } else if (TakeValue(args, i, "-c", value) || TakeValue(args, i, "--container", value)) {
      if (value != "y4m" && value != "raw")
        throw UsageError("-c takes y4m or raw, not '" + value + "'");
      options.y4m = value == "y4m";
    } else if (TakeValue(args, i, "--codec", value) || TakeValue(args, i, "-c:v", value)) {
      // An empty codec stands for "not given" in this test, which is why an empty name is refused
      // next; --preset works the same way.
      if (!options.encoder.codec.empty()) throw UsageError("--codec is given more than once");
      if (value.empty()) throw UsageError("--codec needs an encoder's name, such as libx264");
      options.encoder.codec = value;
    } else if (TakeValue(args, i, "--crf", value)) {
      if (options.encoder.crf) throw UsageError("--crf is given more than once");
      const int crf = ParseCount(value);
      if (crf < 0 || crf > 63) throw UsageError("--crf takes a whole number, not '" + value + "'");
      options.encoder.crf = crf;
    } else if (TakeValue(args, i, "--bitrate", value) || TakeValue(args, i, "-b:v", value)) {
      if (options.encoder.bitrate) throw UsageError("--bitrate is given more than once");
      const long long bits = output::ParseBitrate(value);
      if (bits < 0) {
        throw UsageError(
            "--bitrate takes bits per second from 1k to 1G, such as 2M or 800k, not '" + value +
            "'");
      }
      options.encoder.bitrate = bits;
    } else if (TakeValue(args, i, "--preset", value)) {
      if (!options.encoder.preset.empty()) throw UsageError("--preset is given more than once");
      if (value.empty()) throw UsageError("--preset needs a name, such as medium");
      options.encoder.preset = value;
    } else if (TakeValue(args, i, "--frames", value)) {
      if (options.frames) throw UsageError("--frames is given more than once");
      options.frames = ParseFrameRange(value);
    } else if (TakeValue(args, i, "--segment", value)) {
      if (options.segment) throw UsageError("--segment is given more than once");
      options.segment = ParseSegment(value);
    } else if (TakeValue(args, i, "--preview", value)) {
      if (options.preview) throw UsageError("--preview is given more than once");
      const int frame = ParseCount(value);
      if (frame < 0) throw UsageError("--preview takes a frame number, not '" + value + "'");
      options.preview = frame;
    } else if (TakeValue(args, i, "--survey", value)) {
      if (options.survey) throw UsageError("--survey is given more than once");
      const int frame = ParseCount(value);
      if (frame < 0) throw UsageError("--survey takes a frame number, not '" + value + "'");
      options.survey = frame;
    } else if (arg == "--autorotate") {
      options.autorotate = true;
    } else if (arg == "--suggest-strength") {
      options.suggestStrength = true;
    } else if (TakeValue(args, i, "--stats", value)) {
      if (!IsStatsTarget(value))
        throw UsageError("--stats writes FILE.csv or FILE.png, not '" + value + "'");
      SetOnce(options.stats, value, "--stats");
    } else if (TakeValue(args, i, "--motion-threshold", value)) {
      options.motion.threshold = MotionValue("--motion-threshold", value, 1);
    } else if (TakeValue(args, i, "--motion-hysteresis", value)) {
      options.motion.hysteresis = MotionValue("--motion-hysteresis", value, 1);
    } else if (TakeValue(args, i, "--motion-min-duration", value)) {
      // Seconds become whole nanoseconds, with 0.5 added to round to the nearest: 0.25 gives
      // 250000000. The limit of 1e9 seconds keeps the product near 1e18, within int64_t.
      options.motion.minDuration =
          static_cast<int64_t>(MotionValue("--motion-min-duration", value, 1e9) * 1e9 + 0.5);
    } else if (arg == "--no-audio") {
      options.noAudio = true;
    } else if (TakeValue(args, i, "--audio", value)) {
      if (value.empty()) throw UsageError("--audio needs a file name");
      SetOnce(options.audio, value, "--audio");
    } else if (TakeValue(args, i, "-e", value)) {
      SetOnce(options.scriptText, value, "-e");
    } else if (TakeValue(args, i, "--cpu", value)) {
      if (options.cpu) throw UsageError("--cpu is given more than once");
      options.cpu = CpuLevelValue(value);
    } else if (TakeValue(args, i, "--memory", value)) {
      if (options.memory) throw UsageError("--memory is given more than once");
      std::size_t bytes = 0;
      if (!host::ParseMemoryMegabytes(value, bytes)) {
        throw UsageError("--memory takes a number of megabytes from 16 to 1048576, not '" + value +
                         "'");
      }
      options.memory = bytes;
    } else if (TakeValue(args, i, "--threads", value)) {
      if (options.threads) throw UsageError("--threads is given more than once");
      options.threads = ThreadsValue(value);
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  // Help and version skip the combination rules, so "--help" needs no script. The walk has already
  // finished by now, so an unknown option beside "--help" still throws.
  if (options.help || options.version) return options;
  if (options.scriptFile && options.scriptText) {
    // cmd's "" inside double quotes ends the text there, and the rest comes as another word.
    throw UsageError(std::string("give a script file or -e TEXT, not both") +
                     (kWindows ? " (in cmd, quotes inside -e \"...\" are written \\\")" : ""));
  }
  if (!options.scriptFile && !options.scriptText) throw UsageError("no script given");
  if (options.preview &&
      (!options.output || output::OutputKindFor(*options.output) != output::OutputKind::kPng)) {
    throw UsageError("--preview needs -o FILE.png");
  }
  if (options.survey &&
      (!options.output || output::OutputKindFor(*options.output) != output::OutputKind::kPng)) {
    throw UsageError("--survey needs -o FILE.png");
  }
  if (options.autorotate && (options.preview || options.survey))
    throw UsageError(
        "--autorotate turns rendered frames; --preview and --survey show them as they lie");
  if (options.survey && (options.preview || options.frames || options.segment || options.stats))
    throw UsageError("--survey excludes --preview, --frames, --segment and --stats");
  // With -c y4m the format does not come from the name, so the extension is left untested. An
  // empty result means there is nothing to refuse.
  if (options.output && !options.y4m) {
    if (const std::string ext = output::UnwrittenMediaExtension(*options.output); !ext.empty()) {
      throw UsageError("-o " + *options.output + ": velmor-run does not write ." + ext +
                       "; it writes .mkv and .avi (FFV1, lossless), .mp4 (H.264), .y4m and .png, "
                       "and raw frames to other names (.yuy2, .rgb32, .raw) and to -; for ." +
                       ext + ", give ffmpeg -c y4m -o - through a pipe");
    }
  }
  if (options.y4m && !options.output)
    throw UsageError("-c y4m needs -o OUTPUT (- is standard output)");
  // The missing-output test must come first, since the message below dereferences output. The kind
  // comes from OutputKindOf, so -c y4m is taken into account and not just the file name.
  if (options.encoder.Chosen()) {
    if (!options.output) throw UsageError("--codec, --crf, --bitrate and --preset need -o FILE");
    if (const std::string problem =
            output::EncoderSettingsProblem(OutputKindOf(options), options.encoder);
        !problem.empty()) {
      throw UsageError("-o " + *options.output + ": " + problem);
    }
  }
  if (options.preview && options.frames)
    throw UsageError("--preview and --frames exclude each other");
  if (options.segment && options.frames)
    throw UsageError("--segment and --frames exclude each other");
  if (options.segment && options.preview)
    throw UsageError("--segment and --preview exclude each other");
  if (options.preview && options.stats)
    throw UsageError("--preview and --stats exclude each other");
  if (options.noAudio && options.audio)
    throw UsageError("--no-audio and --audio exclude each other");
  if (options.info && options.output && output::NamesStandardOutput(*options.output)) {
    throw UsageError("--info and -o " + *options.output + " cannot both write to standard output");
  }
  // A render whose frames go nowhere is a forgotten -o far more often than a wish; a motion
  // report is an output of its own.
  if (!options.output && !options.info && !options.stats && !options.suggestStrength) {
    throw UsageError(std::string("no output given: -o FILE (-o ") + kDiscardTarget +
                     " renders without keeping the frames)");
  }
  // From here exactly one of scriptFile and scriptText is set, and at most one of frames, segment,
  // preview and survey.
  return options;
}

// The order decides: -c y4m wins over any file name, so "out.avi" with it is still kY4m. No output
// and "-" both give kRaw, and only a real name is judged by OutputKindFor.
output::OutputKind OutputKindOf(const RunOptions& options) {
  if (options.y4m) return output::OutputKind::kY4m;
  if (!options.output || *options.output == "-") return output::OutputKind::kRaw;
  return output::OutputKindFor(*options.output);
}

// An explicit --threads is returned as given, also in a 32-bit process; the lower ceiling applies
// to the default alone.
int ThreadCount(const RunOptions& options) {
  if (options.threads) return *options.threads;
  // Every worker holds a graph's frames; a 32-bit process runs out of address space first.
  constexpr unsigned kDefaultMost = sizeof(void*) < 8 ? 4 : kMaxThreads;
  const unsigned cores = host::UsableCores();
  // The lower bound turns a core count of 0 into one thread. With 16 usable cores a 32-bit process
  // gets 4.
  return static_cast<int>(std::clamp(cores, 1u, kDefaultMost));
}

}  // namespace velmor::cli
