// SPDX-License-Identifier: MIT
// velmor-run: evaluates a script with the host and writes the resulting clip's frames.
// Exit status: 0 done, 1 a script, input or output error (one line on stderr), 2 a bad command
// line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/footage_carry.h"
#include "cli/frame_output.h"
#include "cli/help_text.h"
#include "cli/motion_report.h"
#include "cli/picture_notes.h"
#include "cli/plugin_search.h"
#include "cli/preview_sheet.h"
#include "cli/progress.h"
#include "cli/script_file.h"
#include "cli/strength_suggestion.h"
#include "cli/survey_sheet.h"
#include "cli/version.h"
#include "host/engine/render_engine.h"
#include "host/engine/source_share.h"
#include "host/environment.h"
#include "host/frame_cache.h"
#include "host/output/output_file.h"
#include "host/output/video_output.h"
#include "host/printable_text.h"
#include "host/render_stack.h"
#include "host/script/evaluator.h"
#include "host/signature.h"
#include "host/sources/picture_record.h"
#include "host/sources/stream_source.h"
#include "host/sources/video_format.h"
#include "host/turn.h"
#if defined(VELMOR_WITH_FFMPEG)
#include "host/engine/source_plan.h"
#include "host/sources/video_source.h"
#endif

namespace {

using velmor::cli::RunOptions;

// One line on stderr, whatever the message holds: control bytes (of a file name, say) are shown
// as \xHH, the way the script's messages show them, never sent raw to the terminal.
void Report(const std::string& message) {
  const std::string line = velmor::host::PrintableText(message);
  velmor::cli::WriteErrorLine("velmor-run: " + line);
}

// Whether two paths name one file: the same path once links and dots are resolved, or, for files
// that exist, the same file by any name (a hard link).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  const auto resolved = [&](const std::string& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error)
        .lexically_normal();
  };
  const std::filesystem::path first = resolved(a);
  if (error) return false;
  const std::filesystem::path second = resolved(b);
  return !error && first == second;
}

// Two outputs on one file would leave only the one renamed last, and an output on the script
// would replace it: both are refused before anything runs.
void CheckOutputsApart(const RunOptions& options) {
  if (options.output && options.stats && SameFile(*options.output, *options.stats)) {
    throw velmor::cli::UsageError("-o and --stats both name '" + *options.stats + "'");
  }
  if (options.output && options.stats) {
    const std::string events = velmor::cli::EventsTarget(*options.stats);
    if (!events.empty() && SameFile(*options.output, events))
      throw velmor::cli::UsageError("-o names '" + events + "', where --stats puts its events");
  }
  if (options.output && options.audio && *options.output != "-" &&
      SameFile(*options.output, *options.audio)) {
    throw velmor::cli::UsageError("-o and --audio both name '" + *options.audio + "'");
  }
  for (const std::optional<std::string>& output : {options.output, options.stats}) {
    if (output && options.scriptFile && *output != "-" && SameFile(*output, *options.scriptFile)) {
      throw velmor::cli::UsageError("the output '" + *output + "' is the script file");
    }
  }
}

// An output renamed over a file the script reads would lose it at the end of the run: refused
// once the script has opened its files, before anything is rendered.
void CheckOutputsAreNotInputs(const RunOptions& options) {
#if defined(VELMOR_WITH_FFMPEG)
  for (const std::optional<std::string>& output : {options.output, options.stats}) {
    if (!output || *output == "-") continue;
    for (const std::string& input : velmor::host::OpenedVideoFiles()) {
      if (SameFile(*output, input))
        throw std::runtime_error("the output '" + *output + "' is the video file '" + input +
                                 "' the script reads");
    }
  }
#else
  (void)options;
#endif
}

// The outputs say what the sources say of their colours, where all of them say the same.
void CarryFootageColours() {
#if defined(VELMOR_WITH_FFMPEG)
  if (const auto colours = velmor::host::OpenedVideoColours(); colours.size() == 1)
    velmor::output::SetFootageColours(colours.front());
#endif
}

// The outputs turn and interlace the pictures as the sources say, where all of them say the same;
// an output that cannot hold that says so. With --autorotate the frames are turned instead:
// the counterclockwise degrees to turn them by (0: as they are).
int CarryFootagePicture(const RunOptions& options) {
#if defined(VELMOR_WITH_FFMPEG)
  const auto pictures = velmor::host::OpenedVideoPictures();
  if (pictures.size() != 1) return 0;
  velmor::media::PictureTags picture = pictures.front();
  const int turn = options.autorotate ? picture.rotation : 0;
  if (turn != 0) picture.rotation = 0;  // the pixels are upright: no player turns them again
  velmor::output::SetFootagePicture(picture);
  if (!options.output || options.preview || options.survey) return turn;
  const velmor::output::OutputKind kind = velmor::cli::OutputKindOf(options);
  for (const std::string& note : velmor::cli::PictureNotes(
           picture, kind, velmor::output::EncoderName(kind, options.encoder), *options.output))
    Report(note);
  return turn;
#else
  (void)options;
  return 0;
#endif
}

// clip turned counterclockwise by degrees, or clip itself for 0.
PClip Upright(const PClip& clip, int degrees) {
  return degrees == 0 ? clip : PClip(new velmor::host::Turned(clip, degrees));
}

// Standard output flushed; its loss (closed, a full device) is an error like any failed write.
void FlushStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw std::runtime_error(std::string("cannot write 'standard output': ") +
                             std::strerror(errno));
  }
}

// A 32-bit runner holds every worker's graph in one small address space, so an out-of-memory
// at several threads says what would fit.
std::string WithMemoryHint(std::string message, const RunOptions& options) {
  if (sizeof(void*) >= 8) return message;
  const int threads = velmor::cli::ThreadCount(options);
  if (message == "std::bad_alloc") message = "out of memory";
  if (threads < 2 || message.find("out of memory") == std::string::npos) return message;
  return message + " (" + std::to_string(threads) +
         " threads each hold frames of their own in this 32-bit address space: fewer threads, "
         "such as --threads " +
         std::to_string(threads / 2) + ", may fit)";
}

void PrintInfo(const VideoInfo& vi, const std::string& timing) {
  char buffer[8];
  // A stream's length is known only at its end.
  const std::string frames = vi.num_frames >= velmor::host::kUnknownStreamLength
                                 ? std::string("unknown (a stream)")
                                 : std::to_string(vi.num_frames);
  std::printf("width: %d\nheight: %d\npixel_type: %s\nframes: %s\nfps: %u/%u\n", vi.width,
              vi.height, velmor::host::PixelTypeName(vi.pixel_type, buffer), frames.c_str(),
              vi.fps_numerator, vi.fps_denominator);
  std::printf("timing: %s\n", timing.c_str());
  FlushStandardOutput();
}

// The clip a survey or a strength suggestion measures: the source --preview would show, or else
// the script's result itself (a script that is only a source).
PClip SurveySource(const AVSValue& result, const velmor::host::ScriptDetails& details) {
  try {
    return velmor::cli::ChoosePreviewClips(result, details, "--survey").source;
  } catch (const std::runtime_error&) {
    return result.AsClip();
  }
}

// The plug-ins loaded into env and the script evaluated there; its result must be a clip.
AVSValue Evaluate(velmor::host::Environment& env, const RunOptions& options,
                  const std::string& script, velmor::host::ScriptDetails& details) {
  if (options.plugins.empty()) {
    env.LoadPlugin(velmor::cli::DefaultPluginPath());
  } else {
    for (const std::string& path : options.plugins) env.LoadPlugin(path);
  }
  const AVSValue result = velmor::host::EvaluateScript(env, script, details);
  if (!result.IsClip()) {
    throw std::runtime_error(std::string("the script's result is ") +
                             velmor::host::TypeName(result.Type()) + ", not a clip");
  }
  return result;
}

// Everything that needs the environment; the clip graph is gone before this returns.
void RunScript(velmor::host::Environment& env, const RunOptions& options,
               const std::string& script) {
  velmor::host::ScriptDetails details;
  const AVSValue result = Evaluate(env, options, script, details);
  CheckOutputsAreNotInputs(options);
  CarryFootageColours();
  const int turn = CarryFootagePicture(options);
  const PClip clip = Upright(result.AsClip(), turn);
  // The frames' times and audio follow the result's frames, which a turn does not change.
  const velmor::cli::FootageCarry footage(options, result.AsClip());
  if (options.info) PrintInfo(clip->GetVideoInfo(), footage.Timing());
  if (options.suggestStrength) {
    for (const velmor::cli::StrengthSuggestion& s :
         velmor::cli::SuggestStrengths(env, SurveySource(result, details))) {
      std::printf("mode %d: strength %d (%.1f %% of a typical frame marked)\n", s.mode, s.strength,
                  s.markedShare * 100);
    }
    FlushStandardOutput();
  }
  if (options.survey) {
    velmor::cli::WriteSurveySheet(env, SurveySource(result, details), *options.survey,
                                  *options.output);
    return;
  }
  if (!options.output && !options.stats && !options.info) return;
  if (options.preview) {
    velmor::cli::WritePreviewSheet(env, velmor::cli::ChoosePreviewClips(result, details),
                                   *options.preview, *options.output);
    return;
  }
  // --stats counts the marks of every frame as it is rendered, in every graph that renders. Its
  // file is opened, as the frames' is, before the first frame is rendered.
  std::optional<velmor::cli::MotionReport> report;
  if (options.stats) report.emplace(*options.stats, result, details, options.motion);
  if (report) report->UseFrameTimes(footage.FrameSeconds());
  // Each frame of the result is asked for once: its cache would only hold memory, unless the
  // report also reads the result as its mask.
  const PClip rendered = Upright(
      report ? report->Count(result, details) : velmor::host::WithoutCache(result.AsClip()), turn);
  // Whether the graph's frames fit is decided here, before the first is rendered (--info alone
  // renders nothing). A video file's encoder then opens, still before the first frame, with the
  // threads and look-ahead that fit in what the graph's frames leave of the budget.
  const bool renders = options.output || !options.info || report;
  if (!report) {
    if (auto* cached = dynamic_cast<velmor::host::CachedClip*>(result.AsClip().get()))
      cached->RenderedPast();
  }
  if (const auto& budget = env.Options().budget; budget && renders) budget->CheckWorkingSet();
  details = {};  // clips the result does not use are released before rendering
  velmor::cli::RenderOptions render;
  if (options.frames) {
    render.first = options.frames->first;
    render.count = options.frames->count;
  }
  if (options.segment) {
    // From the run's own evaluation, so every segment is the frames a whole run writes there.
    const velmor::cli::FrameRange range =
        velmor::cli::SegmentFrames(*options.segment, clip->GetVideoInfo().num_frames);
    render.first = range.first;
    render.count = range.count;
  }
  render.progress = velmor::cli::StderrIsTerminal();
  render.defaultThreads = !options.threads;
  // Each further worker evaluates the same script in an environment of its own.
  const velmor::engine::GraphBuilder build = [&](velmor::host::Environment& workerEnv) {
    velmor::host::ScriptDetails workerDetails;
    const AVSValue value = Evaluate(workerEnv, options, script, workerDetails);
    return Upright(
        report ? report->Count(value, workerDetails) : velmor::host::WithoutCache(value.AsClip()),
        turn);
  };
  const int threads = velmor::cli::ThreadCount(options);
  if (options.output) {
    footage.Prepare(render.first, render.count);
    velmor::output::OutputFile file(*options.output);
    const std::unique_ptr<velmor::cli::FrameSink> sink = velmor::cli::OpenFrameSink(
        file, *options.output,
        options.y4m ? velmor::cli::Container::kY4m : velmor::cli::Container::kByName, !report,
        options.encoder, env.Options().budget);
    velmor::cli::RenderClip(*rendered.get(), env, sink.get(), render, build, threads);
    // Both are written before either replaces anything: a report that fails keeps the old frames.
    if (report) {
      report->Write();
      file.Commit();
      report->Commit();
    }
  } else if (!options.info || report) {
    velmor::cli::RenderClip(*rendered.get(), env, nullptr, render, build, threads);
    if (report) {
      report->Write();
      report->Commit();
    }
  }
}

int Run(const RunOptions& options) {
  std::shared_ptr<velmor::host::MemoryBudget> budget;
  try {
    const std::string script =
        options.scriptText ? *options.scriptText : velmor::cli::ReadScriptFile(*options.scriptFile);
    velmor::host::EnvironmentOptions settings =
        velmor::host::EnvironmentOptions::FromProcessEnvironment();
    if (options.cpu) settings.cpuCap = *options.cpu;
    settings.maxGraphDepth = velmor::host::MaxGraphDepth(velmor::host::kRenderStackBytes);
    settings.budget = std::make_shared<velmor::host::MemoryBudget>(
        options.memory ? *options.memory : velmor::host::MemoryBudgetFromProcessEnvironment());
    budget = settings.budget;
    budget->ShareAmongSources(velmor::host::CountSourceCalls(script, "VideoSource"));
    // The decoders open first and leave the video file's encoder room for its smallest setting.
    if (options.output && !options.preview && !options.survey && !options.y4m) {
      const std::string codec =
          velmor::output::EncoderName(velmor::cli::OutputKindOf(options), options.encoder);
      budget->ReserveForWriter([codec](int width, int height) {
        return velmor::output::EncoderLeastBytes(codec, width, height);
      });
    }
    velmor::engine::ShareSources(settings);
#if defined(VELMOR_WITH_FFMPEG)
    // The script's video sources fit the budget, all of them, or the run fails here, before the
    // first is indexed (a source whose path is computed is checked as it opens).
    velmor::host::CheckVideoSources(script, settings,
                                    options.output || options.stats || options.suggestStrength);
#endif
    int status = 0;
    // Evaluating, rendering and releasing a graph recurse once per call of the script: all of it
    // runs on a thread whose stack the depth limit was chosen from.
    velmor::host::RunWithStack(velmor::host::kRenderStackBytes, [&] {
      velmor::host::Environment env(settings);
      try {
        RunScript(env, options, script);
      } catch (const AvisynthError& error) {
        // The message belongs to env, so it is reported while env lives.
        Report(WithMemoryHint(error.msg ? error.msg : "unknown error", options));
        status = 1;
      }
    });
    if (status != 0) return status;
  } catch (const velmor::host::ScriptError& error) {
    Report(error.Message() + " (line " + std::to_string(error.Line()) + ")" +
           velmor::cli::QuotingHint(options.scriptText.value_or("")));
    return 1;
  } catch (const std::bad_alloc&) {
    // Frames stay within the budget; this is memory the system refused to something else.
    Report("out of memory" +
           (budget ? " (frames are kept within " + budget->Name() + "; --memory MB sets it)"
                   : std::string()));
    return 1;
  } catch (const std::exception& error) {
    Report(WithMemoryHint(error.what(), options));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmor::output::ReserveStandardDescriptors();
  RunOptions options;
  try {
    options = velmor::cli::ParseArguments(velmor::cli::ProgramArguments(argc, argv));
    CheckOutputsApart(options);
  } catch (const velmor::cli::UsageError& error) {
    Report(std::string(error.what()) + " (usage: " + velmor::cli::kUsage + ")");
    return 2;
  }
  if (options.help || options.version) {
    if (options.help) {
      std::printf("usage: %s\n", velmor::cli::kUsage);
      if (*velmor::cli::kBuildFeatures) std::printf("%s\n", velmor::cli::kBuildFeatures);
      std::printf("\n%s", velmor::cli::HelpText().c_str());
    } else {
      std::fputs(velmor::cli::VersionText().c_str(), stdout);
    }
    try {
      FlushStandardOutput();
    } catch (const std::exception& error) {
      Report(error.what());
      return 1;
    }
    return 0;
  }
  velmor::output::InstallCleanupHandlers();
  return Run(options);
}
