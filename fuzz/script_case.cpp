// SPDX-License-Identifier: MIT
// Scripts and command lines from the fuzzer: a value or a clear error, and nothing left alive.
#include <exception>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "fuzz/case_file.h"
#include "fuzz/fuzz_cases.h"
#include "host/clip.h"
#include "host/environment.h"
#include "host/output/encoder_settings.h"
#include "host/script/evaluator.h"
#include "host/sources/video_format.h"

namespace velmor::fuzz {
namespace {

// Frames larger than this are not rendered: the fuzzer looks for faults, not for memory.
constexpr std::int64_t kMaxRenderedFrameBytes = std::int64_t{1} << 20;

// Returns an empty string on each path, so a bad frame is reported only by what GetFrame or
// CheckServedFrame throws, which ScriptCase's handlers turn into a finding.
std::string Served(host::Environment& env, const AVSValue& value) {
  if (!value.IsClip()) return "";
  const PClip clip = value.AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  if (vi.num_frames <= 0 || host::FrameBytes(vi) > kMaxRenderedFrameBytes) return "";
  // The check above keeps the last index from being -1. A clip of one frame is asked for frame 0
  // twice.
  for (int n : {0, vi.num_frames - 1}) {
    const PVideoFrame frame = clip->GetFrame(n, &env);
    env.CheckServedFrame("the script's result", n, vi, frame);
  }
  return "";
}

}  // namespace

std::string ScriptCase(const uint8_t* data, std::size_t size, const char* pluginPath) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Counted before the environment exists, so that the comparison at the end covers each clip the
  // case makes.
  const int clipsBefore = host::LiveClips();
  std::string finding;
  {
    // The inner block destroys the environment, and whatever it still holds, before live clips are
    // counted again; without it they would look like leaks.
    host::Environment env(GuardedCaseOptions());
    try {
      env.LoadPlugin(pluginPath);
      finding = Served(env, host::EvaluateScript(env, text));
    } catch (const host::ScriptError& error) {
      if (error.Message().empty()) finding = "a script error without a message";
      // When the message is empty too, this finding replaces the one above.
      if (error.Line() < 1) finding = "a script error without a line: " + error.Message();
    } catch (const AvisynthError& error) {
      if (!error.msg || !*error.msg) finding = "a frame error without a message";
    } catch (const std::exception& error) {
      finding = std::string("an exception that is no script error: ") + error.what();
    }
  }
  // Leaks are looked for only when nothing else was found, so an earlier finding is never
  // overwritten.
  if (finding.empty()) finding = LeakedClips(clipsBefore);
  return finding;
}

std::string ArgumentsCase(const uint8_t* data, std::size_t size) {
  // Starts with one empty argument so that back() is valid from the first byte. A zero byte ends
  // an argument: the bytes a, 0, b give "a" and "b", and a single 0 gives two empty arguments.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  // No input means no arguments at all, not one empty argument.
  if (size == 0) args.clear();
  try {
    const cli::RunOptions options = cli::ParseArguments(args);
    if (options.help || options.version) return "";
    // Equal means both or neither were given.
    if (options.scriptFile.has_value() == options.scriptText.has_value()) {
      return "the arguments parsed without exactly one script";
    }
    if (options.info && options.output == "-") return "--info and -o - were both accepted";
    // A strength suggestion is printed, as --info is: it needs no -o either.
    if (!options.output && !options.info && !options.stats && !options.suggestStrength) {
      return "a run without -o or --stats was accepted";
    }
    if (options.output && options.output->empty()) return "an empty -o was accepted";
    // Encoder settings only for a file that holds them, never a CRF with a bitrate.
    if (options.encoder.Chosen() &&
        !output::EncoderSettingsProblem(cli::OutputKindOf(options), options.encoder).empty()) {
      return "encoder settings its output cannot hold were accepted";
    }
    if (options.encoder.crf && options.encoder.bitrate) return "--crf and --bitrate were accepted";
    if (options.autorotate && (options.preview || options.survey))
      return "--autorotate was accepted with a sheet of frames as they lie";
    if (options.noAudio && options.audio) return "--no-audio and --audio were both accepted";
    if (options.audio && options.audio->empty()) return "an empty --audio was accepted";
  } catch (const cli::UsageError& error) {
    // Refusing the arguments is a good result as long as the error says why; it then falls through
    // to the empty return.
    if (!*error.what()) return "a usage error without a message";
  } catch (const std::exception& error) {
    return std::string("an exception that is no usage error: ") + error.what();
  }
  return "";
}

}  // namespace velmor::fuzz
